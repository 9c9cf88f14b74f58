// The restart and the three settings commands against real processes of a test application under
// the simulated machine root. The stand-in has no windows: where a test needs the app to close,
// its close request ends the processes (as an app does on WM_CLOSE), or ignores them.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "features/app_commands.hpp"
#include "platform/app/running_app.hpp"
#include "platform/http/test_support/scoped_env.hpp"
#include "platform/testing/machine_root.hpp"
#include "shell/linux/loopback_shell.hpp"

namespace ovrim::features::app_restart_linux_test {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;

// A Windows path as the product sees it; on disk it is Apps/demo.exe under the machine root.
constexpr std::string_view kApp = "C:\\Apps\\demo.exe";

// Starts one copy of the test application before each test and keeps its process id, so that a
// test can tell a restarted app from one left alone.
class AppRestartLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_.path() / "sessions") << "1 " << ::geteuid() << " active\n";
    fs::create_directories(root_.path() / "Apps");
    fs::copy_file(OVRIM_FEATURES_TEST_APP, root_.path() / "Apps" / "demo.exe");
    // Started the same way as the restart does it, as a grandchild, so the test never has to
    // collect it and an ended app leaves no zombie behind to be waited for.
    ASSERT_TRUE(platform_start_program(kApp).ok());
    first_ = wait_for_instances(1);
    ASSERT_EQ(first_.size(), 1u);
    system_ = system_restart_system();
    // Without this the restart would give up with restartManually before closing anything.
    system_.elevated = [] { return std::optional<bool>(false); };  // the tests run as root
    // Signals exactly the processes in the list that the restart passes in. Tests replace this to
    // act as an app that ignores the request or starts itself again.
    system_.close_windows = [](const ProcessList& list) {
      for (const auto& p : list) ::kill(pid_t(p.pid), SIGTERM);
      return true;
    };
  }
  // The apps are not direct children and would outlive the test, so whatever still runs is killed.
  // SIGKILL also ends one that ignored its close request.
  void TearDown() override {
    for (auto pid : running()) ::kill(pid_t(pid), SIGKILL);
  }

  // A failed lookup gives an empty list, the same as no running app.
  std::vector<std::uint32_t> running() {
    std::vector<std::uint32_t> pids;
    if (auto found = platform::restart_app(kApp)) {
      for (const auto& p : *found) pids.push_back(p.pid);
    }
    return pids;
  }
  // Until `count` instances run and the app has noted `noted` starts in all.
  std::vector<std::uint32_t> wait_for_instances(std::size_t count, std::size_t noted = 1) {
    // Gives up after 400 rounds of 10 ms, about 4 s, and then returns what is running, so that the
    // caller's own check fails.
    for (int i = 0; i < 400; ++i) {
      auto pids = running();
      // Both have to hold: right after a restart request the old process alone already makes one
      // instance, and only the second noted start tells the new one from it.
      if (pids.size() == count && starts() >= noted) return pids;
      std::this_thread::sleep_for(10ms);
    }
    return running();
  }
  // Starts the app noted in its working folder, which is the program's own.
  std::size_t starts() {
    // Before the first start there is no log; the stream then fails to open and the count is 0.
    std::ifstream log(root_.path() / "Apps" / "starts.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }
  // The list of processes that restart_apps is to close and wait for; empty if the lookup fails.
  ProcessList prepared() {
    auto found = system_.find_instances(kApp);
    return found ? std::move(*found) : ProcessList{};
  }

  platform::testing::MachineRoot root_;
  std::vector<std::uint32_t> first_;
  // Copied into the commands by the derived fixture, so a later change here reaches only direct
  // calls of restart_apps.
  RestartSystem system_;
};

TEST_F(AppRestartLinux, ClosesTheAppWaitsForItAndStartsItAgainInItsFolder) {
  // No word means no failure. The new process may still be starting at this point, hence the wait
  // for the second noted start.
  EXPECT_EQ(restart_apps(std::string(kApp), prepared(), make_restart_cancel(), system_),
            std::nullopt);
  const auto now = wait_for_instances(1, 2);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, first_);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(AppRestartLinux, AnAppThatRestartsItselfIsNotStartedTwice) {
  // The new copy is started inside the close request, so it is already there when the wait for the
  // old one ends, and the restart has to notice it.
  system_.close_windows = [](const ProcessList& list) {
    for (const auto& p : list) ::kill(pid_t(p.pid), SIGTERM);
    (void)platform_start_program(kApp);  // the app starts its next copy as it closes
    return true;
  };
  EXPECT_EQ(restart_apps(std::string(kApp), prepared(), make_restart_cancel(), system_),
            std::nullopt);
  EXPECT_EQ(wait_for_instances(1, 2).size(), 1u);
  std::this_thread::sleep_for(300ms);  // time for a second start, were there one
  EXPECT_EQ(running().size(), 1u);
  // One start from SetUp and one by the app itself; a third would be the restart's own.
  EXPECT_EQ(starts(), 2u);
}

TEST_F(AppRestartLinux, AnElevatedDesktopProgramClosesNothing) {
  system_.elevated = platform_process_elevated;
  // The real check is used here, and it says elevated only when the effective user is root, so the
  // test has no meaning under another user.
  ASSERT_EQ(::geteuid(), 0u);
  EXPECT_EQ(restart_apps(std::string(kApp), prepared(), make_restart_cancel(), system_),
            std::string("restartManually"));
  // A close request would need a moment to take effect; looking at once could miss it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running(), first_);
}

TEST_F(AppRestartLinux, ACancelDuringTheWaitIsHonouredWithinASlice) {
  // Reports success but sends no signal, so the restart goes into its wait for a process that does
  // not end.
  system_.close_windows = [](const ProcessList&) { return true; };  // the app ignores it
  const auto cancel = make_restart_cancel();
  // restart_apps blocks until it is done, so it runs on another thread while this one cancels it.
  auto restart = std::async(std::launch::async, [&] {
    return restart_apps(std::string(kApp), prepared(), cancel, system_);
  });
  // More than two slices of 150 ms, so the cancel falls into the wait and not before it.
  std::this_thread::sleep_for(400ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel->store(true);
  // A cancel gives no word, just like a success, so the process ids and the number of starts below
  // have to show that nothing was restarted.
  EXPECT_EQ(restart.get(), std::nullopt);
  // One slice of 150 ms at most, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 150ms + 100ms);
  EXPECT_EQ(running(), first_);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(AppRestartLinux, AnAppIgnoringTheCloseTimesOutOnTheInjectedClock) {
  common::ManualClock clock;
  system_.clock = &clock;
  system_.close_windows = [](const ProcessList&) { return true; };
  // Copied before the member is replaced, so that the wrapper can still call the real wait.
  const auto real_wait = system_.wait;
  int waits = 0;
  // Waits at most 1 ms in real time but moves the manual clock by the whole slice, so the long
  // timeout passes in about a second.
  system_.wait = [&](platform::ProcessHandle& handle, std::chrono::milliseconds slice) {
    ++waits;
    auto result = real_wait(handle, std::min(slice, 1ms));  // the real process, still running
    clock.advance(slice);
    return result;
  };
  EXPECT_EQ(restart_apps(std::string(kApp), prepared(), make_restart_cancel(), system_),
            std::string("restartCloseTimeout"));
  // At 150 ms a slice, 800 waits bring the clock to 120 s, and one more is made before the timeout
  // is reported. A change to the slice or the limit changes this number.
  EXPECT_EQ(waits, 801);
  EXPECT_EQ(running(), first_);
}

// The commands as the dispatcher calls them, with the loopback shell as the window host.
class AppCommandsLinux : public AppRestartLinux {
 protected:
  // The base part comes first, as the commands take over the system_ it prepares.
  void SetUp() override {
    AppRestartLinux::SetUp();
    auto started = shell::loopback::LoopbackShell::start({}, {});
    ASSERT_TRUE(started);
    shell_ = std::move(*started);
    shell::WindowConfig settings;
    settings.label = "settings";
    ASSERT_TRUE(shell_->create_window(settings));
    // run() blocks until the shell is told to exit, so the window loop has a thread of its own.
    loop_ = std::thread([this] { shell_->run(); });
    AppCommandDeps deps = system_app_command_deps(shell_.get(), {}, nullptr);
    // Taken at this moment. Tests that change system_ afterwards have to build the commands again.
    deps.system = system_;
    // Notes the request as text and replies before returning, with state_ as it is at the time of
    // the call.
    deps.host_call = [this](json::Value request, auto done) {
      std::string text;
      json::StringWriter w(text);
      json::write_value(w, request);
      host_requests_.push_back(text);
      done(json::parse(state_));
    };
    deps.record_restart_failure = [this](std::string_view word) { recorded_.emplace_back(word); };
    commands_ = std::make_shared<AppCommands>(std::move(deps));
  }
  // The loop must be told to end before the join, or the join would never return. A thread
  // destroyed while joinable would end the test program.
  void TearDown() override {
    shell_->exit(0);
    loop_.join();
    AppRestartLinux::TearDown();
  }

  using Command = void (AppCommands::*)(const json::Value&, shell::InvokeReply);
  // Does not wait for the answer, so a test can send a second command while the first is pending.
  // The shared pointer keeps the promise alive until the reply comes, after this method has
  // returned. The arguments have to be valid JSON.
  std::future<common::Result<std::string>> start(Command command, std::string_view args) {
    auto promise = std::make_shared<std::promise<common::Result<std::string>>>();
    auto answer = promise->get_future();
    ((*commands_).*command)(*json::parse(args),
                            [promise](common::Result<std::string> r) { promise->set_value(r); });
    return answer;
  }
  // Waits at most 10 s, then gives an error, so a command that never replies fails the test and
  // does not hang it.
  common::Result<std::string> call(Command command, std::string_view args) {
    auto answer = start(command, args);
    if (answer.wait_for(10s) != std::future_status::ready) return common::make_error("no answer");
    return answer.get();
  }
  // Places a shell script where the picker program is looked for below the system folder. It needs
  // the execute permission, and the stream is closed at the end of its statement, before the
  // script is run.
  void write_picker(const std::string& script) {
    const auto folder = root_.path() / "Windows" / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(folder);
    std::ofstream(folder / "powershell.exe") << "#!/bin/sh\n" << script;
    fs::permissions(folder / "powershell.exe", fs::perms::owner_all);
  }
  std::string validated() { return std::string(kApp); }

  std::unique_ptr<shell::loopback::LoopbackShell> shell_;
  std::thread loop_;
  std::shared_ptr<AppCommands> commands_;
  std::vector<std::string> host_requests_;
  std::vector<std::string> recorded_;
  // Routing is on and holds the app, the condition under which a prepared restart goes ahead.
  // Tests change the text to withdraw it.
  std::string state_ = R"({"countryRouting":true,"apps":[{"path":"C:\\Apps\\demo.exe"}]})";
  platform::http::test_support::ScopedEnv env_;
};

TEST_F(AppCommandsLinux, ThePickerRunsFromTheSystemFolderWithItsFourVariables) {
  env_.set("SystemRoot", "C:\\Windows");
  // The stand-in picker checks what it was given and answers with a path and no line end.
  write_picker(
      "[ \"$*\" = '-NoLogo -NoProfile -NonInteractive -STA -Command & "
      "([ScriptBlock]::Create($env:OVRIM_PICKER_SCRIPT))' ] || exit 3\n"
      "[ \"$OVRIM_PICKER_LANGUAGE\" = ru ] || exit 4\n"
      "[ -z \"${OVRIM_PICKER_OWNER+set}\" ] || exit 5\n"
      "[ -n \"$OVRIM_PICKER_SELF\" ] || exit 6\n"
      "case \"$OVRIM_PICKER_SCRIPT\" in *'Выберите приложение'*) ;; *) exit 7;; esac\n"
      "echo noise >&2\n"
      "printf ' C:\\\\Apps\\\\demo.exe '\n");
  // The script leaves with its own code, 3 to 7, for each thing it finds wrong, and any such code
  // means no path from it. The noise it writes to standard error must not show up in the answer.
  EXPECT_EQ(call(&AppCommands::pick_app, R"({"language":"ru"})").value(),
            R"(" C:\\Apps\\demo.exe ")")
      << "the output is the path, untrimmed";
  // A picker that fails is followed by the native dialog, so an empty list shows that the script's
  // answer was the one used.
  EXPECT_TRUE(shell_->open_dialogs().empty());
  EXPECT_EQ(commands_->slot().holds(), 1u) << "Selected";
}

TEST_F(AppCommandsLinux, AFailingPickerFallsBackToTheNativeDialog) {
  env_.set("SystemRoot", "C:\\Windows");
  struct Case {
    std::string script;
    std::string language;
  };
  // Three ways to fail: an exit code of 1, a good exit with bytes that are not valid UTF-8, and no
  // system folder to find the program in.
  for (const auto& c :
       std::vector<Case>{{"exit 1\n", "RU"}, {"printf '\\377\\376'\n", "en"}, {"", "ru"}}) {
    if (!c.script.empty()) write_picker(c.script);
    // The script from the case before is still on disk, so it is the missing variable that keeps
    // it from being run.
    if (c.script.empty()) env_.set("SystemRoot", std::nullopt);
    shell_->queue_open_dialog_answer(std::string(kApp));
    EXPECT_EQ(call(&AppCommands::pick_app, R"({"language":")" + c.language + R"("})").value(),
              R"("C:\\Apps\\demo.exe")");
  }
  const auto dialogs = shell_->open_dialogs();
  // One dialog per case, in the order of the table.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].owner_label, "settings");
  EXPECT_EQ(dialogs[0].title, "Choose an app") << "\"RU\" is not Russian";
  EXPECT_EQ(dialogs[0].filter_name, "Programs");
  EXPECT_EQ(dialogs[0].filter_extensions, std::vector<std::string>{"exe"});
  EXPECT_EQ(dialogs[2].title, "Выберите приложение");
  EXPECT_EQ(dialogs[2].filter_name, "Программы");
}

TEST_F(AppCommandsLinux, ACancelledPickClearsAPreparedRestart) {
  commands_->record_picked_app(std::string(kApp));
  ASSERT_EQ(
      call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\demo.exe"]})").value(),
      R"("running")");
  EXPECT_EQ(commands_->slot().holds(), 2u) << "Prepared";
  // No picker script is written in this test, so the pick reaches the native dialog, where an
  // empty answer means the user cancelled.
  shell_->queue_open_dialog_answer(std::nullopt);
  EXPECT_EQ(call(&AppCommands::pick_app, R"({"language":"en"})").value(), "null");
  // The cancel empties the slot although a restart was prepared, so the finish below has nothing
  // left to act on.
  EXPECT_EQ(commands_->slot().holds(), 0u);
  EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":true})").code(),
            "missingSelection");
}

TEST_F(AppCommandsLinux, PrepareAnswersRunningFolderOrClosed) {
  struct Case {
    std::string chosen;
    std::string added;
    std::string answer;
  };
  fs::create_directories(root_.path() / "Apps" / "Folder");
  // The app runs throughout, so the answers differ by path alone. Letter case is ignored, but a
  // trailing backslash is not, and a chosen app that is not among the added paths counts as
  // closed. A folder is answered as such.
  for (const auto& c : std::vector<Case>{
           {std::string(kApp), R"(["C:\\Apps\\demo.exe"])", R"("running")"},
           {std::string(kApp), R"(["c:\\apps\\DEMO.EXE"])", R"("running")"},
           {std::string(kApp), R"([])", R"("closed")"},
           {std::string(kApp), R"(["C:\\Apps\\demo.exe\\"])", R"("closed")"},
           {"C:\\Apps\\Folder", R"(["C:\\Apps\\Folder"])", R"("folder")"},
       }) {
    // Each preparation uses up the selection, so each case has to record it anew.
    commands_->record_picked_app(c.chosen);
    EXPECT_EQ(call(&AppCommands::prepare_app_restart, R"({"addedPaths":)" + c.added + "}").value(),
              c.answer)
        << c.chosen << " " << c.added;
  }
  EXPECT_EQ(call(&AppCommands::prepare_app_restart, R"({"addedPaths":[]})").code(),
            "missingSelection")
      << "the previous preparation took the selection";
  commands_->record_picked_app("C:\\Apps\\missing.exe");
  EXPECT_EQ(
      call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\missing.exe"]})").code(),
      "appNotFound");
}

TEST_F(AppCommandsLinux, FinishRestartsTheAppWhenTheRoutingStillHoldsIt) {
  commands_->record_picked_app(std::string(kApp));
  ASSERT_TRUE(call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\demo.exe"]})"));
  // The answer is null both here and for a finish without a restart; the new process id shows
  // which of them took place.
  EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":true})").value(), "null");
  // The routing is asked for once, at the finish, so a change made since the preparation is
  // noticed.
  EXPECT_THAT(host_requests_, ::testing::ElementsAre(R"({"operation":"status"})"));
  EXPECT_EQ(commands_->slot().holds(), 3u) << "Restarting, until the next command";
  const auto now = wait_for_instances(1, 2);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, first_);
  EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":false})").value(), "null");
  EXPECT_EQ(commands_->slot().holds(), 0u);
}

TEST_F(AppCommandsLinux, RoutingChangedClosesNothing) {
  // The first state has the routing turned off with the app still listed, the second has it on
  // without the app. Either is enough to call the restart off.
  for (const char* state : {R"({"countryRouting":false,"apps":[{"path":"C:\\Apps\\demo.exe"}]})",
                            R"({"countryRouting":true,"apps":[]})"}) {
    state_ = state;
    commands_->record_picked_app(std::string(kApp));
    ASSERT_TRUE(
        call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\demo.exe"]})"));
    EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":true})").code(),
              "routingChanged");
  }
  // Leaves time for a close request to take effect, were there one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running(), first_);
  EXPECT_TRUE(recorded_.empty()) << "only failures of the restart itself are recorded";
}

TEST_F(AppCommandsLinux, StoppingTheWaitAnswersThePendingRestartWithNothingStarted) {
  // The commands from SetUp hold the earlier close action, so they are built again below with this
  // one.
  system_.close_windows = [](const ProcessList&) { return true; };  // the app ignores it
  AppCommandDeps deps = system_app_command_deps(shell_.get(), {}, nullptr);
  deps.system = system_;
  deps.host_call = [this](json::Value, auto done) { done(json::parse(state_)); };
  deps.record_restart_failure = [this](std::string_view word) { recorded_.emplace_back(word); };
  commands_ = std::make_shared<AppCommands>(std::move(deps));
  commands_->record_picked_app(std::string(kApp));
  ASSERT_TRUE(call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\demo.exe"]})"));
  // call() would sit waiting for this answer, which comes only after the second command has
  // stopped the wait.
  auto pending = start(&AppCommands::finish_app_restart, R"({"restart":true})");
  // The restart is still waiting for the app, so the next command meets it in the middle of its
  // wait.
  EXPECT_EQ(pending.wait_for(400ms), std::future_status::timeout);
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":false})").value(), "null");
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  // The stopped restart is answered as a success with null, not with an error, and the unchanged
  // ids and single start below show that nothing happened to the app.
  EXPECT_EQ(pending.get().value(), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 150ms + 100ms);
  EXPECT_EQ(running(), first_);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(AppCommandsLinux, AFailedRestartIsRecordedWithItsWord) {
  system_.elevated = platform_process_elevated;  // root: elevated
  AppCommandDeps deps = system_app_command_deps(shell_.get(), {}, nullptr);
  deps.system = system_;
  deps.host_call = [this](json::Value, auto done) { done(json::parse(state_)); };
  deps.record_restart_failure = [this](std::string_view word) { recorded_.emplace_back(word); };
  commands_ = std::make_shared<AppCommands>(std::move(deps));
  commands_->record_picked_app(std::string(kApp));
  ASSERT_TRUE(call(&AppCommands::prepare_app_restart, R"({"addedPaths":["C:\\Apps\\demo.exe"]})"));
  // The preparation went through; the elevation is noticed only at the finish, before the app is
  // asked to close.
  EXPECT_EQ(call(&AppCommands::finish_app_restart, R"({"restart":true})").code(),
            "restartManually");
  // The recorded word is the same one the page receives, and it is recorded once.
  EXPECT_THAT(recorded_, ::testing::ElementsAre("restartManually"));
  EXPECT_EQ(running(), first_);
}

}  // namespace
}  // namespace ovrim::features::app_restart_linux_test
