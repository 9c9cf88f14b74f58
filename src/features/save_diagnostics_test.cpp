/*
 * Covers the pure helpers with tables of inputs and the gathering of evidence with scripted parts.
 * The gathering tests run the coroutine on an io_context in the test's own thread while the
 * collection runs on a thread pool, so signals between the two are atomics or a promise. A
 * hand-moved clock supplies the time for deadlines, which lets an eight-second limit pass in
 * milliseconds. Each future is read after io.run has returned.
 */
#include "features/save_diagnostics.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "cli/testing/cli_fixtures.hpp"
#include "diagnostics/json_forms.hpp"
#include "pipe/testing/manual_timing.hpp"

namespace ovrim::features::save_diagnostics_test {
namespace {

namespace json = common::json;
using diagnostics::compact_json;

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(SaveDiagnostics, TitleAndDefaultName) {
  const std::pair<const char*, std::string_view> titles[] = {
      {"ru", kSaveTitleRussian}, {"RU", kSaveTitleEnglish}, {"ru-RU", kSaveTitleEnglish},
      {"en", kSaveTitleEnglish}, {"", kSaveTitleEnglish},
  };
  for (const auto& [language, title] : titles) EXPECT_EQ(save_dialog_title(language), title);
  // Spelled in escaped bytes, so a compiler that took the header for another encoding than UTF-8
  // would fail this check.
  EXPECT_EQ(kSaveTitleRussian,
            "\xD0\xA1\xD0\xBE\xD1\x85\xD1\x80\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x82\xD1\x8C "
            "\xD0\xB4\xD0\xB8\xD0\xB0\xD0\xB3\xD0\xBD\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8"
            "\xD0\xBA\xD1\x83");

  common::ManualClock clock;
  // The three times check that milliseconds are cut off rather than rounded, then zero, then a
  // time before 1970 that is raised to 0.
  const std::pair<std::chrono::milliseconds, const char*> names[] = {
      {std::chrono::milliseconds(1700000000999), "OvrimVPN-diagnostics-1700000000.zip"},
      {std::chrono::milliseconds(0), "OvrimVPN-diagnostics-0.zip"},
      {std::chrono::milliseconds(-5000), "OvrimVPN-diagnostics-0.zip"},
  };
  for (const auto& [since, name] : names) {
    clock.set_system(std::chrono::system_clock::time_point(since));
    EXPECT_EQ(default_diagnostics_name(clock), name);
  }
}

TEST(SaveDiagnostics, ExportStateTakesTheServiceJournalUnlessOnlyTheHostsIsAvailable) {
  const char* up = R"({"available":true,"truncated":false,"jsonl":"s"})";
  const char* down = R"({"available":false,"reason":"unavailable"})";
  // Expected texts list keys in ascending order, whatever order the members were set in. The host
  // rows go from a usable section, through ones whose flag is false or text, to hosts that are no
  // object at all, which start from an empty one.
  const struct {
    const char* host;
    const char* helper;
    const char* state;
  } cases[] = {
      {R"({"state":{"phase":"x"},"helper":{"available":true,"jsonl":"h"}})", up,
       R"({"egressCheck":{"e":1},"helper":{"available":true,"jsonl":"s","truncated":false},)"
       R"("helperState":{"connected":false},"state":{"phase":"x"}})"},
      {R"({"helper":{"available":true,"jsonl":"h"}})", down,
       R"({"egressCheck":{"e":1},"helper":{"available":true,"jsonl":"h"},"helperState":{"connected":false}})"},
      {R"({"helper":{"available":false,"jsonl":"h"}})", down,
       R"({"egressCheck":{"e":1},"helper":{"available":false,"reason":"unavailable"},"helperState":{"connected":false}})"},
      {R"({"helper":{"available":"true"}})", down,
       R"({"egressCheck":{"e":1},"helper":{"available":false,"reason":"unavailable"},"helperState":{"connected":false}})"},
      {R"({"helper":"text"})", down,
       R"({"egressCheck":{"e":1},"helper":{"available":false,"reason":"unavailable"},"helperState":{"connected":false}})"},
      {"null", down,
       R"({"egressCheck":{"e":1},"helper":{"available":false,"reason":"unavailable"},"helperState":{"connected":false}})"},
      {"[1]", up,
       R"({"egressCheck":{"e":1},"helper":{"available":true,"jsonl":"s","truncated":false},"helperState":{"connected":false}})"},
  };
  for (const auto& c : cases) {
    AppEvidence evidence;
    evidence.host_state = parse(c.host);
    evidence.helper = parse(c.helper);
    evidence.helper_state = parse(R"({"connected":false})");
    evidence.egress = parse(R"({"e":1})");
    EXPECT_EQ(compact_json(export_state_object(evidence)), c.state) << c.host << " " << c.helper;
  }
}

// The four branches run side by side: the collection (on a blocking thread) waits for the host
// request to have started, and the host answers only once the collection has started.
TEST(SaveDiagnostics, TheEvidenceIsGatheredConcurrently) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  pipe::testing::ManualTiming timing;
  cli::testing::ScriptedService service;
  // A promise can be set and its future taken only once, so a second host request or a second
  // collection would throw.
  std::promise<void> host_started;
  std::atomic<bool> collection_started{false};
  std::atomic<bool> saw_host{false};
  SaveDiagnosticsDeps deps;
  deps.blocking = blocking.get_executor();
  deps.timing = &timing;
  deps.service = &service;
  deps.collect = [&] {
    // Set before waiting: the host polls this flag, so each side announces itself first and
    // neither blocks the other.
    collection_started = true;
    // The wait is bounded, so a host request that started only after the collection would leave
    // saw_host false instead of hanging the test.
    saw_host =
        host_started.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    diagnostics::ExportInput input;
    input.entries.push_back({"local.json", "{}"});
    return input;
  };
  std::vector<std::string> host_actions;
  deps.host_request = [&](json::Value action) -> asio::awaitable<common::Result<json::Value>> {
    host_actions.push_back(compact_json(action));
    host_started.set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waiting on a timer suspends the coroutine and leaves the io_context's single thread to the
    // other branches; a plain loop would hold it.
    while (!collection_started) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return parse(R"({"state":{"phase":"connected"}})");
  };
  deps.connectivity_checks = []() -> asio::awaitable<json::Value> {
    co_return parse(R"({"status":"ok"})");
  };
  auto done = asio::co_spawn(io, collect_app_diagnostics(deps), asio::use_future);
  io.run();
  const AppEvidence evidence = done.get();
  EXPECT_TRUE(saw_host);
  ASSERT_TRUE(evidence.collection);
  EXPECT_EQ(evidence.collection->entries.at(0).name, "local.json");
  // A single entry shows that the host was asked once, and with skipHelper set.
  EXPECT_EQ(host_actions,
            std::vector<std::string>{R"({"operation":"diagnostics","skipHelper":true})"});
  EXPECT_EQ(compact_json(evidence.host_state), R"({"state":{"phase":"connected"}})");
  EXPECT_EQ(compact_json(evidence.egress), R"({"status":"ok"})");
  // The service is not running: both of its members say so.
  EXPECT_EQ(compact_json(*evidence.helper_state.find("available")), "false");
  EXPECT_EQ(compact_json(*evidence.helper.find("available")), "false");
}

TEST(SaveDiagnostics, ASilentHostGivesNullAfterEightSecondsAndAFailedCollectionNothing) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  pipe::testing::ManualTiming timing;
  cli::testing::ScriptedService service;
  SaveDiagnosticsDeps deps;
  deps.blocking = blocking.get_executor();
  deps.timing = &timing;
  deps.service = &service;
  // The exception is thrown on the blocking thread and must surface only as an empty collection,
  // without disturbing the host branch.
  deps.collect = []() -> diagnostics::ExportInput { throw std::runtime_error("collector broke"); };
  // The value -1 means the host has not been asked yet; the clock thread holds time still until it
  // sees 0 or more.
  std::atomic<std::int64_t> asked_at{-1};
  deps.host_request = [&](json::Value) -> asio::awaitable<common::Result<json::Value>> {
    asked_at = (timing.now() - pipe::ClientTiming::Time{}).count();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // This hour is real time, so the test finishes promptly only if the expired deadline cancels
    // the wait.
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return parse("{}");
  };
  auto done = asio::co_spawn(io, collect_app_diagnostics(deps), asio::use_future);
  std::atomic<bool> finished{false};
  std::thread mover([&] {
    // Time passes on the test's clock only: a second every millisecond until all is over, from
    // the moment the host was asked (so that the host's deadline and the asking share one time).
    while (!finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (asked_at.load() >= 0) timing.clock.advance(std::chrono::seconds(1));
    }
  });
  io.run();
  // The clock thread loops until this is set, so it has to come before join.
  finished = true;
  mover.join();
  const AppEvidence evidence = done.get();
  EXPECT_FALSE(evidence.collection);
  EXPECT_TRUE(evidence.host_state.is_null());
  EXPECT_TRUE(evidence.egress.is_null());  // no checks wired in
  ASSERT_GE(asked_at.load(), 0);
  // For a host asked at 0 this is 8000000000 ns. The exact value is searched for among all
  // recorded deadlines, as other branches can add their own.
  const auto limit = std::chrono::nanoseconds(asked_at.load()) + kHostDiagnosticsLimit;
  const auto deadlines = timing.deadlines();
  EXPECT_NE(std::find(deadlines.begin(), deadlines.end(), limit), deadlines.end());
}

}  // namespace
}  // namespace ovrim::features::save_diagnostics_test
