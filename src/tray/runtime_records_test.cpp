/*
 * Checks the record makers against a manual clock and a fake queue, reading back the offered
 * records, the drop counter and the window cells. The fixture's queue holds two records, so a
 * third offer is refused; tests that need more room or a fresh start for each case build their own
 * queue. The last test passes a null queue to show that the makers can still be called.
 */
#include "tray/runtime_records.hpp"

#include <gtest/gtest.h>

#include "tray/tray_test_support.hpp"

namespace ovrim::tray {
namespace {

using namespace std::chrono_literals;

struct RecordsTest : ::testing::Test {
  // The members must keep this order: the queue is built from the clock, and the records object
  // takes the queue's address.
  common::ManualClock clock{common::Clock::MonotonicTime{} + 1h,
                            common::Clock::SystemTime{} + 1700000000123ms};
  testing::FakeQueue queue{clock, 2};
  RuntimeRecords records{&queue};
};

TEST_F(RecordsTest, GenericRecordCarriesTheWallClockInMilliseconds) {
  records.record_runtime_event("startupCheckpoint", "extensionPointPolicy", 1);
  const auto got = queue.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timestampMs, 1700000000123u);
  EXPECT_EQ(got[0].event, "startupCheckpoint");
  EXPECT_EQ(got[0].stage, "extensionPointPolicy");
  EXPECT_EQ(got[0].value, 1);
}

TEST_F(RecordsTest, ClockBefore1970GivesZero) {
  // Five seconds before the epoch is -5000 ms, which must come back as 0 and not wrap.
  clock.set_system(common::Clock::SystemTime{} - 5s);
  EXPECT_EQ(timestamp_ms(clock), 0u);
}

TEST_F(RecordsTest, HeartbeatOnlyRefreshesTheCellAndReadyAlsoRecords) {
  clock.advance(41ms);
  records.record_ui_heartbeat("heartbeat", "settings");
  EXPECT_TRUE(queue.records().empty());
  // Cell 1 belongs to settings. 41 ms have passed since the queue's process start, and the stamp
  // adds 1.
  EXPECT_EQ(queue.shared().window_stamps[1].load(), 42u);
  EXPECT_EQ(queue.shared().window_stamps[0].load(), 0u);
  clock.advance(10ms);
  records.record_ui_heartbeat("uiReady", "welcome");
  // The two advances add up: 41 + 10 + 1 = 52, in the third cell.
  EXPECT_EQ(queue.shared().window_stamps[2].load(), 52u);
  ASSERT_EQ(queue.records().size(), 1u);
  EXPECT_EQ(queue.records()[0].event, "uiEvent");
  EXPECT_EQ(queue.records()[0].stage, "uiReady");
  records.record_ui_heartbeat("resourceError", "anything");  // writes, no cell
  EXPECT_EQ(queue.shared().window_stamps[0].load(), 0u);
}

TEST_F(RecordsTest, IpcFinishedRules) {
  struct Case {
    std::string_view action;
    std::chrono::nanoseconds took;
    bool failed;
    bool written;
    std::string_view recorded;
    std::int64_t ms;
  };
  // The first two rows sit on either side of the one-second limit for a successful status. The
  // third shows that a failed status is written however quick it was, and the fourth that the
  // nanoseconds below a millisecond are cut off, not rounded.
  const Case cases[] = {
      {"status", 999ms, false, false, "", 0},
      {"status", 1000ms, false, true, "status", 1000},
      {"status", 10ms, true, true, "status", 10},
      {"connect", 2s + 345678912ns, false, true, "connect", 2345},
      {"bogusOperation", 1ms, false, true, "unknown", 1},
  };
  for (const auto& c : cases) {
    // A new queue for each row keeps earlier records out of the size check; four of the rows
    // write, more than the fixture's queue could hold.
    testing::FakeQueue q(clock);
    RuntimeRecords r(&q);
    r.record_ipc_finished(c.action, c.took, c.failed);
    const auto got = q.records();
    ASSERT_EQ(got.size(), c.written ? 1u : 0u) << c.action;
    if (!c.written) continue;
    EXPECT_EQ(got[0].event, "ipcFinished");
    EXPECT_EQ(got[0].action, std::string(c.recorded));
    EXPECT_EQ(got[0].durationMs, c.ms);
    EXPECT_EQ(got[0].outcome, std::string(c.failed ? "failed" : "successful"));
  }
}

TEST_F(RecordsTest, OnlyGenericDropsAreCounted) {
  records.record_runtime_event("a", "b");
  records.record_runtime_event("a", "b");
  records.record_runtime_event("a", "b");  // full
  EXPECT_EQ(queue.shared().dropped.load(), 1u);
  // The queue is still full, so this record and the next are refused too, yet the counter has to
  // stay at 1.
  records.record_js_error(std::nullopt, 3u, std::nullopt);
  records.record_ipc_finished("connect", 1ms, true);
  EXPECT_EQ(queue.shared().dropped.load(), 1u);
}

TEST_F(RecordsTest, JsErrorAbsentPartsStayAbsent) {
  records.record_js_error("index-abc.js", std::nullopt, 7u);
  const auto got = queue.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stage, "jsError");
  EXPECT_EQ(got[0].asset, "index-abc.js");
  EXPECT_FALSE(got[0].line.has_value());
  EXPECT_EQ(got[0].column, 7);
}

TEST_F(RecordsTest, BrowserHandlers) {
  // Three records are expected below, one more than the fixture's queue takes.
  testing::FakeQueue q(clock);
  RuntimeRecords r(&q);
  r.on_navigation_completed(true, 5);
  // An absent result must be as silent as a success, even with a status given.
  r.on_navigation_completed(std::nullopt, 5);
  EXPECT_TRUE(q.records().empty());
  // The failure is known but its status is not, so the record carries 0.
  r.on_navigation_completed(false, std::nullopt);
  r.on_content_process_failed(std::nullopt);
  r.on_page_load();
  const auto got = q.records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].stage, "navigationFailure");
  EXPECT_EQ(got[0].value, 0);
  EXPECT_EQ(got[1].stage, "uiContentTerminated");
  EXPECT_EQ(got[1].value, 0);
  EXPECT_EQ(got[2].stage, "pageLoad");
  EXPECT_FALSE(got[2].value.has_value());
}

TEST(RecordsOff, NothingIsMadeWithoutAJournal) {
  RuntimeRecords records(nullptr);
  // Without the null check in the makers, these calls would dereference a null queue.
  records.record_runtime_event("a", "b");
  records.record_ui_heartbeat("uiReady", "main");
  records.record_ipc_finished("connect", 1s, true);
  EXPECT_FALSE(records.journal_running());
}

}  // namespace
}  // namespace ovrim::tray
