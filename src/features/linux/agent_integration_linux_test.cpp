// The agents tab's command and the start-up refresh against the registry stand-in of a simulated
// machine root: the page command through the dispatcher, the user's search path and the skill
// folders as files.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "cli/testing/test_files.hpp"
#include "features/agent_integration.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"
#include "shell/linux/loopback_shell.hpp"

namespace ovrim::features::agent_integration_linux_test {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

// Each test gets its own machine root, shell and dispatcher. Commands go in as the page sends
// them, and the outcome is read from the answer text and from the files that hold the registry
// values, skills and stored choice.
struct Integration : ::testing::Test {
  void SetUp() override {
    fs::create_directories(folder);
    std::ofstream(exe) << "exe";
    auto started = shell::loopback::LoopbackShell::start({}, {});
    ASSERT_TRUE(started);
    host = std::move(*started);
    shell::WindowConfig settings;
    settings.label = "settings";
    // The window bears the label that call() uses by default.
    ASSERT_TRUE(host->create_window(settings));
    rebuild();
  }

  // The dispatcher keeps a bare pointer to the shell, so the shell has to be started first.
  void rebuild() {
    tray::DispatcherDeps d;
    d.host = host.get();
    // Each task runs on a thread of its own, so an answer can arrive after invoke() has returned;
    // call() waits for it through a promise.
    register_agent_integration(
        d, deps(), [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    dispatcher = std::make_unique<tray::Dispatcher>(std::move(d));
  }

  // The callbacks read the two flags at each call, so a test can switch them without a rebuild().
  // One makes the lookup return an error, the other makes it throw, and the command tells these
  // apart.
  AgentIntegrationDeps deps() {
    AgentIntegrationDeps d;
    d.profile_folder = [this]() -> common::Result<fs::path> {
      if (profile_fails) return common::make_error("storageUnavailable");
      if (profile_throws) throw std::runtime_error("lookup broke");
      return profile;
    };
    d.executable = [this]() -> common::Result<fs::path> { return exe; };
    // With no Codex home given, the skill's place is .agents under the profile.
    d.codex_home = []() -> std::optional<fs::path> { return std::nullopt; };
    return d;
  }

  // Target and operation are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. A failure comes back as "error:" and its code, which lets one table list both
  // outcomes.
  std::string call(std::string target, std::string operation, std::string label = "settings") {
    std::promise<common::Result<std::string>> answer;
    shell::Invocation inv{"agent_integration",
                          R"({"target":")" + target + R"(","operation":")" + operation + "\"}",
                          shell::Caller{label, host->own_origin() + "/index.html"}};
    EXPECT_TRUE(dispatcher->invoke(
        inv, [&answer](common::Result<std::string> r) { answer.set_value(std::move(r)); }));
    auto f = answer.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    auto r = f.get();
    return r ? *r : "error:" + r.code();
  }

  // The complete answer to compare with, so key order and spacing count. The executable and both
  // skill paths are in it whatever the statuses are.
  std::string view(bool cli, const char* codex, const char* claude) const {
    const std::string home = platform::path_text(profile);
    return R"({"cliInstalled":)" + std::string(cli ? "true" : "false") + R"(,"executable":")" +
           platform::path_text(exe) + R"(","skills":[{"path":")" + home +
           R"(/.agents/skills/ovrimvpn","status":")" + codex + R"(","target":"codex"},{"path":")" +
           home + R"(/.claude/skills/ovrimvpn","status":")" + claude + R"(","target":"claude"}]})";
  }

  // Writes the text as given, valid JSON or not, for the refresh to judge.
  void write_state(std::string_view text) {
    fs::create_directories(state_file.parent_path());
    std::ofstream(state_file) << text;
  }

  // Has to stay the first member: the paths below are worked out while the fixture is being built
  // and depend on it.
  platform::testing::MachineRoot root;
  fs::path hive = root.path() / "registry" / "HKEY_CURRENT_USER" /
                  platform::linux_impl::sid_text_for_uid(::getuid());
  // The user's search path as a file. It is there once the command line has been installed, so its
  // presence is the sign of an install.
  fs::path path_file = hive / "Environment" / "Path.value";
  fs::path profile = platform::known_folder_path(platform::KnownFolder::kProfile).value();
  fs::path state_file = profile / "AppData" / "Local" / "OvrimVPN" / "agent-cli.json";
  fs::path folder = root.path() / "Program Files" / "OvrimVPN";
  fs::path exe = folder / "ovrim.exe";
  bool profile_fails = false;
  bool profile_throws = false;
  std::unique_ptr<shell::loopback::LoopbackShell> host;
  std::unique_ptr<tray::Dispatcher> dispatcher;
};

TEST_F(Integration, CommandStatuses) {
  // The steps share one machine, so each row starts from what the rows above left behind. A status
  // answers whatever the target is, even "cursor", which cannot be installed. Names are matched
  // exactly, so "Codex" is refused, and "update" does not apply to the command line.
  const struct {
    const char* target;
    const char* operation;
    std::string answer;
  } steps[] = {
      {"claude", "status", view(false, "not_installed", "not_installed")},
      {"cursor", "status", view(false, "not_installed", "not_installed")},
      {"cli", "update", "error:invalid_arguments"},
      {"cursor", "install", "error:invalid_arguments"},
      {"Codex", "install", "error:invalid_arguments"},
      {"cli", "install", view(true, "not_installed", "not_installed")},
      {"codex", "install", view(true, "installed", "not_installed")},
      {"claude", "install", view(true, "installed", "installed")},
      {"codex", "remove", view(true, "not_installed", "installed")},
      {"cli", "remove", view(false, "not_installed", "installed")},
      {"claude", "status", view(false, "not_installed", "installed")},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call(step.target, step.operation), step.answer)
        << step.target << " " << step.operation;
  }
  EXPECT_TRUE(fs::exists(profile / ".claude" / "skills" / "ovrimvpn" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(profile / ".agents" / "skills" / "ovrimvpn"));
  // The removal is kept as a stored false and not by deleting the file, since a missing file would
  // bring the command line back at the next start.
  EXPECT_EQ(cli::testing::read_file(state_file), R"({"enabled":false})");
}

TEST_F(Integration, FailuresAreOneWordAndTouchNothing) {
  // The same request that works from the settings window is refused for another label, before
  // anything is written.
  EXPECT_EQ(call("cli", "install", "popup"), "error:forbidden");
  EXPECT_FALSE(fs::exists(path_file));
  EXPECT_FALSE(fs::exists(state_file));

  // An error from the profile lookup gives home_unavailable; an exception is caught and gives the
  // general word, unavailable.
  profile_fails = true;
  EXPECT_EQ(call("codex", "status"), "error:home_unavailable");
  EXPECT_EQ(call("codex", "install"), "error:home_unavailable");
  profile_fails = false;
  profile_throws = true;
  EXPECT_EQ(call("codex", "status"), "error:unavailable");
  profile_throws = false;

  fs::remove(exe);  // the command line is missing from the program's folder
  EXPECT_EQ(call("cli", "install"), "error:cli_unavailable");
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_FALSE(fs::exists(path_file));
}

TEST_F(Integration, StartupRefreshDecisionTable) {
  // Only a missing file or a true boolean installs. The text "yes", a missing key, an array around
  // the object and unreadable content all count as no.
  const struct {
    std::optional<std::string> state;  // nothing: no file
    bool installs;
  } cases[] = {
      {std::nullopt, true},
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"yes"})", false},
      {R"({})", false},
      {R"([{"enabled":true}])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // An install from the row before would leave its path value and could leave a state file, so
    // both go before each case.
    fs::remove_all(hive);
    fs::remove(state_file);
    if (c.state) write_state(*c.state);
    // The decision and its effect are checked apart: first the predicate, then what the refresh
    // really did.
    EXPECT_EQ(cli_refresh_wanted(profile), c.installs) << c.state.value_or("(absent)");
    refresh_cli_at_startup(deps());
    EXPECT_EQ(fs::exists(path_file), c.installs) << c.state.value_or("(absent)");
  }

  // The state file is a folder, or a link to a file that says true: not read, no install.
  fs::remove_all(hive);
  // The last case left an empty file, which has to go before a folder can take its name.
  fs::remove(state_file);
  fs::create_directories(state_file);
  refresh_cli_at_startup(deps());
  EXPECT_FALSE(fs::exists(path_file));
  fs::remove(state_file);
  std::ofstream(root.path() / "elsewhere.json") << R"({"enabled":true})";
  // The linked file would allow an install if it were followed, so the missing path value shows
  // that the link itself was turned down.
  fs::create_symlink(root.path() / "elsewhere.json", state_file);
  refresh_cli_at_startup(deps());
  EXPECT_FALSE(fs::exists(path_file));
}

TEST_F(Integration, StartupRefreshNeedsTheExecutableAsAPlainFile) {
  // No state file exists here, which by itself means install, so the executable alone decides:
  // missing, then a folder, then a link to a plain file.
  fs::remove(exe);
  refresh_cli_at_startup(deps());
  EXPECT_FALSE(fs::exists(path_file));
  fs::create_directory(exe);
  refresh_cli_at_startup(deps());
  EXPECT_FALSE(fs::exists(path_file));
  fs::remove(exe);
  std::ofstream(root.path() / "real-ovrim") << "exe";
  fs::create_symlink(root.path() / "real-ovrim", exe);
  refresh_cli_at_startup(deps());
  EXPECT_FALSE(fs::exists(path_file));
}

TEST_F(Integration, ARemovalInTheTabSurvivesARestart) {
  refresh_cli_at_startup(deps());  // first start: no state file, installed
  EXPECT_EQ(call("claude", "status"), view(true, "not_installed", "not_installed"));
  EXPECT_EQ(call("cli", "remove"), view(false, "not_installed", "not_installed"));
  // The stored false from the removal stops this refresh, where the missing file let the first one
  // install.
  refresh_cli_at_startup(deps());  // the next start
  EXPECT_EQ(call("claude", "status"), view(false, "not_installed", "not_installed"));
}

}  // namespace
}  // namespace ovrim::features::agent_integration_linux_test
