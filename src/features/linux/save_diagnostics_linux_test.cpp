// Saving diagnostics end to end on the Linux build: the page command through the dispatcher, the
// loopback shell's save dialog answered from its queue, the real collection step, archive writer
// and files; the service is not running and the host answers from the test.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "cli/testing/cli_fixtures.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/collection_step.hpp"
#include "diagnostics/stored_zip_test_support.hpp"
#include "features/save_diagnostics.hpp"
#include "platform/testing/temp_folder.hpp"
#include "shell/linux/loopback_shell.hpp"
#include "tray/tray_test_support.hpp"

namespace ovrim::features::save_diagnostics_linux_test {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;

// Fixture that runs one export across the threads it uses: `loop` drives the host,
// `runtime_thread` drives the io_context, and `blocking` lends two threads. Tests issue commands
// from the gtest thread and wait on futures, so what the callbacks share with a test is atomic or
// guarded by `mutex`. A dialog answer has to be queued before `start`, because a dialog that finds
// no answer counts as dismissed.
struct SaveDiagnosticsOnLinux : ::testing::Test {
  void SetUp() override {
    auto started = shell::loopback::LoopbackShell::start({}, {});
    ASSERT_TRUE(started);
    host = std::move(*started);
    // "settings" is the default caller of `start`. No window labelled "popup" is created, which
    // the refusal test relies on.
    for (const char* label : {"main", "settings"}) {
      shell::WindowConfig config;
      config.label = label;
      ASSERT_TRUE(host->create_window(config));
    }
    loop = std::thread([this] { host->run(); });
    runtime_thread = std::thread([this] { runtime.run(); });

    SaveDiagnosticsDeps deps;
    deps.host = host.get();
    deps.records = &records;
    deps.runtime = runtime.get_executor();
    deps.blocking = blocking.get_executor();
    // The real collection runs with a limit of 500 ms.
    deps.collect = [] {
      diagnostics::CollectionSetup setup;
      setup.time = std::chrono::milliseconds(500);
      return diagnostics::collect_sources(setup);
    };
    deps.service = &service;
    deps.timing = &pipe::runtime_timing();
    // Counts the call before it waits, so a test that sees `host_actions` reach 1 knows the export
    // has its path and is now at the host. While `hold_host` is set, the coroutine sleeps in 2 ms
    // steps on a timer, which leaves the runtime thread free to serve a second command in the
    // meantime.
    deps.host_request = [this](json::Value action) -> asio::awaitable<common::Result<json::Value>> {
      host_actions.fetch_add(1);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (hold_host.load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      (void)action;
      co_return *json::parse(R"({"state":{"phase":"connected","setupState":"ready"},)"
                             R"("helper":{"available":true,"truncated":false,"jsonl":""}})");
    };
    deps.connectivity_checks = []() -> asio::awaitable<json::Value> {
      co_return *json::parse(R"({"status":"budgetExceeded"})");
    };
    deps.write_bundle = diagnostics::write_bundle;
    // Notes the path and then reports a failure on purpose: the archive test expects the export to
    // end as "partial" and "successful" all the same.
    deps.reveal = [this](const fs::path& path) {
      std::lock_guard lock(mutex);
      revealed.push_back(path);
      return common::Status(common::make_error("storageUnavailable"));  // ignored
    };
    saver = std::make_shared<DiagnosticsSaver>(std::move(deps));
    // `saver` is shared rather than moved into the registration, so tests can still ask it
    // `exporting()` after the dispatcher has taken its dependencies.
    tray::DispatcherDeps d;
    d.host = host.get();
    d.records = &records;
    register_save_diagnostics(d, saver);
    dispatcher = std::make_unique<tray::Dispatcher>(std::move(d));
  }

  // Runs even when an assertion in SetUp stopped it early, hence the checks for a null host and
  // for threads that never started. The host loop ends first. Dropping `work` then lets
  // `runtime.run()` return once its pending coroutines are done, and the pool is joined last. A
  // thread still joinable when the fixture is destroyed would terminate the process.
  void TearDown() override {
    if (host) host->exit(0);
    if (loop.joinable()) loop.join();
    work.reset();
    if (runtime_thread.joinable()) runtime_thread.join();
    blocking.join();
  }

  // Sends the command as a window of the host's own origin and returns at once with a future.
  // `language` is spliced into the JSON unescaped, so pass plain codes such as "en".
  std::future<common::Result<std::string>> start(std::string language,
                                                 std::string label = "settings") {
    // Held by a shared pointer because the answer may arrive on another thread after this function
    // has returned.
    auto answer = std::make_shared<std::promise<common::Result<std::string>>>();
    auto future = answer->get_future();
    shell::Invocation call{"save_diagnostics", R"({"language":")" + language + "\"}",
                           shell::Caller{label, host->own_origin() + "/index.html"}};
    // The dispatcher must accept the command in each case, even for a caller it refuses: the
    // refusal arrives as the answer's error code.
    EXPECT_TRUE(dispatcher->invoke(
        call, [answer](common::Result<std::string> r) { answer->set_value(std::move(r)); }));
    return future;
  }

  // Bounds the wait at 60 seconds, so an export that never answers fails the test with "no_answer"
  // instead of hanging it. `get` empties the future, so wait on each one once.
  static common::Result<std::string> wait(std::future<common::Result<std::string>>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return common::make_error("no_answer");
    return f.get();
  }

  // Picks the "exportFinished" records out of the queue, each paired with its stage, or "-" when
  // it has none.
  std::vector<std::pair<std::string, std::string>> export_records() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : queue.records())
      if (r.event == "exportFinished") out.emplace_back(r.event, r.stage.value_or("-"));
    return out;
  }

  // Declaration order matters: `queue` is built on `clock`, `records` on `queue` and `work` on
  // `runtime`. Destruction runs in reverse, so the dispatcher and the saver go before the host,
  // the records and the pool they point to.
  platform::testing::TempFolder dir;
  common::ManualClock clock;
  tray::testing::FakeQueue queue{clock};
  tray::RuntimeRecords records{&queue};
  std::unique_ptr<shell::loopback::LoopbackShell> host;
  std::thread loop;
  asio::io_context runtime;
  // Keeps `runtime.run()` from returning while no coroutine is pending, as before the first
  // command.
  asio::executor_work_guard<asio::io_context::executor_type> work{runtime.get_executor()};
  std::thread runtime_thread;
  asio::thread_pool blocking{2};
  cli::testing::ScriptedService service;
  std::atomic<int> host_actions{0};
  std::atomic<bool> hold_host{false};
  // Guards `revealed`, which the reveal callback fills outside the test's own control flow.
  std::mutex mutex;
  std::vector<fs::path> revealed;
  std::shared_ptr<DiagnosticsSaver> saver;
  std::unique_ptr<tray::Dispatcher> dispatcher;
};

TEST_F(SaveDiagnosticsOnLinux, ADismissedDialogCancelsAndFreesTheExport) {
  auto first = start("ru");  // no answer queued: the dialog is dismissed
  EXPECT_EQ(*wait(first), R"({"status":"cancelled"})");
  EXPECT_FALSE(saver->exporting());
  const auto dialogs = host->save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].owner_label, "settings");
  EXPECT_EQ(dialogs[0].title, kSaveTitleRussian);
  EXPECT_TRUE(dialogs[0].default_name.starts_with("OvrimVPN-diagnostics-"));
  EXPECT_TRUE(dialogs[0].default_name.ends_with(".zip"));
  EXPECT_EQ(dialogs[0].filter_name, "ZIP");
  EXPECT_EQ(dialogs[0].filter_extensions, std::vector<std::string>{"zip"});
  // The host is asked for its state only after a path was chosen, and a cancelled export leaves no
  // "exportFinished" record.
  EXPECT_EQ(host_actions.load(), 0);
  EXPECT_TRUE(export_records().empty());

  // A second command is accepted, which shows the first one released its claim; the dialog title
  // follows the language of each command.
  auto again = start("en");
  EXPECT_EQ(*wait(again), R"({"status":"cancelled"})");
  EXPECT_EQ(host->save_dialogs().at(1).title, kSaveTitleEnglish);
}

TEST_F(SaveDiagnosticsOnLinux, AnUnwritableTargetFailsTheExportAndRecordsIt) {
  // With a regular file in the place of the parent folder, the target cannot be created whatever
  // rights the test user has, which permission bits would not guarantee for root.
  std::ofstream(dir.path() / "blocker") << "a file, not a folder";
  const fs::path target = dir.path() / "blocker" / "out.zip";
  host->queue_save_dialog_answer(target.string());
  auto answer = start("en");
  const auto result = wait(answer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code(), "export_failed");
  EXPECT_FALSE(saver->exporting());
  EXPECT_EQ(export_records(),
            (std::vector<std::pair<std::string, std::string>>{{"exportFinished", "failed"}}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(revealed.empty());
}

TEST_F(SaveDiagnosticsOnLinux, WritesTheArchiveAtExactlyTheChosenPath) {
  const fs::path target = dir.path() / "support-bundle";  // no extension: none is added
  host->queue_save_dialog_answer(target.string());
  auto answer = start("en");
  const auto result = wait(answer);
  ASSERT_TRUE(result) << result.code();
  // The service is not running: its members are unavailable, so the manifest is partial.
  EXPECT_EQ(*result, R"({"status":"partial"})");
  EXPECT_FALSE(saver->exporting());
  ASSERT_TRUE(fs::is_regular_file(target));
  EXPECT_FALSE(fs::exists(dir.path() / "support-bundle.zip"));
  const auto members =
      diagnostics::testing::read_stored_zip(diagnostics::testing::read_whole(target.string()));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : members) names.push_back(name);
  // The host's own journal stands in for the service's unavailable one; the connectivity record,
  // the service's failed status and the host's state are all there.
  EXPECT_EQ(names, (std::vector<std::string>{"egress-check.json", "connection-attempts.json",
                                             "status.json", "configuration-summary.json",
                                             "helper.jsonl", "timeline.jsonl", "manifest.json",
                                             "report.json", "summary.txt"}));
  EXPECT_EQ(export_records(),
            (std::vector<std::pair<std::string, std::string>>{{"exportFinished", "successful"}}));
  EXPECT_EQ(host_actions.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(revealed, std::vector<fs::path>{target});  // its failure changed nothing
}

TEST_F(SaveDiagnosticsOnLinux, ASecondClickWhileOneRunsIsBusy) {
  // Set before the command starts, so the first export cannot slip past the host request.
  hold_host = true;
  host->queue_save_dialog_answer((dir.path() / "first.zip").string());
  auto first = start("en");
  // Polls for at least five seconds until the first export is parked in `host_request`. From there
  // its dialog is already answered, and the export stays under way until `hold_host` is cleared.
  for (int i = 0; i < 5000 && host_actions.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(host_actions.load(), 1);
  auto second = start("en");
  const auto busy = wait(second);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.code(), "busy");
  EXPECT_EQ(host->save_dialogs().size(), 1u);  // no second dialog
  // Lets the first export finish. Waiting for its answer before the third command matters, since
  // an earlier one could still be told "busy".
  hold_host = false;
  EXPECT_TRUE(wait(first));
  auto third = start("en");  // dismissed, but accepted
  EXPECT_EQ(*wait(third), R"({"status":"cancelled"})");
  EXPECT_EQ(host->save_dialogs().size(), 2u);
}

TEST_F(SaveDiagnosticsOnLinux, AForeignCallerIsRefusedBeforeAnyDialog) {
  // The origin is the host's own, so the window label alone causes the refusal.
  auto answer = start("en", "popup");
  const auto result = wait(answer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code(), "forbidden");
  EXPECT_TRUE(host->save_dialogs().empty());
  EXPECT_FALSE(saver->exporting());
}

}  // namespace
}  // namespace ovrim::features::save_diagnostics_linux_test
