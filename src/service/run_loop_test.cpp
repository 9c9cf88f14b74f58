/*
 * Runs run_service on a bench with a hand-moved clock, fake pipes and fake work, and checks what
 * it reports, starts and closes. The loop runs apart from the test thread, so a test first waits
 * with `eventually` for a timer or a count, and only then moves the clock. Advancing before the
 * expected timer is armed would put its due time later than the test assumes. Most tests end with
 * a stop, whose result is what run_service returned.
 */
#include "service/run_loop.hpp"

#include <gtest/gtest.h>

#include "service/service_bench.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceRunState;
using testing::eventually;

class RunLoopTest : public ::testing::Test {
 protected:
  // Both members exist by the time this body runs, so the bench can be given the fake pipes before
  // any test starts it.
  RunLoopTest() { bench.pipes = pipes; }

  // Running, the first poll made, and the two interval timers armed (plus `others`).
  void start_running(std::size_t others = 0) {
    // Two pending timers show that the loop has armed both intervals, so the clock may be moved.
    // `others` counts further timers expected by then, such as a waiting resume or a slow poll.
    bench.start();
    ASSERT_TRUE(bench.wait_running());
    ASSERT_TRUE(
        eventually([&] { return bench.work->polls == 1 && bench.timers.pending() == 2 + others; }));
  }
  Timers::Time now() { return bench.timers.now(); }

  // Must be declared before `pipes`, which is built from its timers.
  testing::ServiceBench bench;
  std::shared_ptr<testing::FakePipes> pipes = std::make_shared<testing::FakePipes>(bench.timers);
};

TEST_F(RunLoopTest, RunsFromTheFirstInstanceToAnOrderlyStop) {
  start_running();
  const auto reports = bench.status->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].state, ServiceRunState::kRunning);
  EXPECT_EQ(reports[0].controls_accepted, 0x45u);
  EXPECT_EQ(reports[0].checkpoint, 0u);
  EXPECT_EQ(reports[0].wait_hint_ms, 20000u);
  EXPECT_EQ(bench.work->reconciles, 0);  // the first reconciliation of the loop is 600 s away
  // This copy keeps the state alive after the service has ended, so that its generation can still
  // be read.
  const auto state = bench.work->state();
  EXPECT_EQ(bench.stop(), std::nullopt);
  EXPECT_EQ(bench.status->states(), (std::vector<ServiceRunState>{ServiceRunState::kRunning,
                                                                  ServiceRunState::kStopPending}));
  EXPECT_EQ(bench.status->reports()[1].controls_accepted, 0u);
  EXPECT_EQ(state->generation(), 1u);  // every task still running is stale
  EXPECT_EQ(bench.work->engine_stops, 1);
  EXPECT_GE(pipes->closed(), 1);
}

TEST_F(RunLoopTest, APipeNameHeldElsewhereMeansNoRunningReport) {
  pipes->fail_first = true;
  bench.start();
  EXPECT_EQ(bench.result.get(), "serviceUnavailable");
  // Running is reported only after the first instance exists, so a failure there leaves no report
  // at all.
  EXPECT_TRUE(bench.status->states().empty());
}

TEST_F(RunLoopTest, ARefusedRunningReportEndsTheService) {
  bench.status->refuse_running = true;
  bench.start();
  EXPECT_EQ(bench.result.get(), "serviceUnavailable");
  // No loop exists yet at this point, so run_service closes the one instance itself.
  EXPECT_EQ(pipes->closed(), 1);
}

TEST_F(RunLoopTest, StateStartsWithTheProtectionFoundInPlace) {
  bench.work->armed = true;
  start_running();
  EXPECT_TRUE(bench.work->state()->protection_armed);
  bench.stop();
}

TEST_F(RunLoopTest, AStopGivenDuringTheStartIsKept) {
  // Signalled twice before the start: the stop stays pending until the loop first looks, which is
  // after the running report, and the two count as one.
  bench.notifications->stop.signal();
  bench.notifications->stop.signal();
  bench.start();
  EXPECT_EQ(bench.result.get(), std::nullopt);
  EXPECT_EQ(bench.status->states(), (std::vector<ServiceRunState>{ServiceRunState::kRunning,
                                                                  ServiceRunState::kStopPending}));
}

TEST_F(RunLoopTest, AResumePollsOnce500msLaterWithResumedSet) {
  start_running();
  bench.notifications->resume.signal();
  // The resume is handled on another thread; the timer shows that its task has begun to wait.
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + 500ms); }));
  // The first regular tick is 2 s away, so a poll within these 500 ms could only come from the
  // resume.
  bench.timers.advance(499ms);
  EXPECT_EQ(bench.work->polls, 1);
  bench.timers.advance(1ms);
  ASSERT_TRUE(eventually([&] { return bench.work->polls == 2; }));
  // The first poll ran before the resume and saw the flag unset; the delayed one saw it set.
  EXPECT_EQ(bench.work->resumed_at_polls(), (std::vector<bool>{false, true}));
  bench.stop();
}

TEST_F(RunLoopTest, ResumesBeforeTheLoopWaitsCountOnceAndLaterOnesEach) {
  bench.notifications->resume.signal();
  bench.notifications->resume.signal();
  start_running(1);  // one resume task waits its 500 ms
  bench.notifications->resume.signal();
  // Two interval timers and two resume tasks: the pair of early signals made one task, the later
  // signal another.
  ASSERT_TRUE(eventually([&] { return bench.timers.pending() == 4; }));
  bench.timers.advance(500ms);
  // The first poll plus one for each resume task; both were due at the same moment, as the clock
  // had not moved between them.
  ASSERT_TRUE(eventually([&] { return bench.work->polls == 3; }));
  bench.drain_blocking();
  EXPECT_EQ(bench.timers.pending(), 2u);
  bench.stop();
}

TEST_F(RunLoopTest, PollsOverlapAndMissedTicksDoNotBurst) {
  bench.work->poll_duration = 5s;
  // The extra timer is the 5 s wait of the first poll.
  start_running(1);  // the first poll is still running
  bench.timers.advance(2s);
  ASSERT_TRUE(eventually([&] { return bench.work->polls == 2; }));
  EXPECT_EQ(bench.work->max_polls_running, 2);  // the slow first poll still runs
  // Ten seconds without the loop looking: one tick, and the next one is due in the rhythm, not in
  // the past (which would fire at once, again and again).
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + 2s); }));
  // The clock goes from 2 s to 12 s. The tick due at 4 s gives one poll, the third, and the next
  // is due at 14 s.
  bench.timers.advance(10s);
  ASSERT_TRUE(eventually([&] { return bench.work->polls == 3; }));
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + 2s); }));
  bench.stop();
}

TEST_F(RunLoopTest, ReconcilesEvery600sUnlessAReconciliationHoldsTheFlag) {
  start_running();
  // Kept as a fixed time, since now() moves with each advance below.
  const auto first = now() + 600s;
  bench.timers.advance(600s - 1ms);
  bench.drain_blocking();
  EXPECT_EQ(bench.work->reconciles, 0);
  bench.timers.advance(1ms);
  // The next timer is armed after the work is posted, so once it is seen, draining the blocking
  // queue is sure to include this reconciliation.
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(first + 600s); }));
  bench.drain_blocking();
  EXPECT_EQ(bench.work->reconciles, 1);
  auto update = bench.work->state()->update;
  // The test holds the busy flag itself, as a reconciliation begun elsewhere would.
  ASSERT_TRUE(update->try_begin());
  bench.timers.advance(600s);
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(first + 1200s); }));
  bench.drain_blocking();
  EXPECT_EQ(bench.work->reconciles, 1);
  // The tick that found the flag taken must not release it, as it did not set it.
  EXPECT_TRUE(update->busy());
  update->end();
  bench.timers.advance(600s);
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(first + 1800s); }));
  bench.drain_blocking();
  // The skipped tick is not made up for: only the one after the release adds to the count.
  EXPECT_EQ(bench.work->reconciles, 2);
  bench.stop();
}

TEST_F(RunLoopTest, AFailedWaitRetriesWithBackOffAndHealthRecords) {
  start_running();
  // Seven creations fail and the eighth succeeds. The first 50 ms is the pause after the failed
  // wait; the other seven follow the failed creations, from 50 ms up to the limit of 1000 ms.
  pipes->failures_left = 7;
  pipes->complete_wait(6);  // a failed wait with its system error (an invalid handle)
  const std::chrono::milliseconds pauses[] = {50ms,  50ms,  100ms,  200ms,
                                              400ms, 800ms, 1000ms, 1000ms};
  std::size_t attempts = pipes->attempts().size();
  for (const auto pause : pauses) {
    ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + pause); }))
        << pause.count();
    bench.timers.advance(pause - 1ms);
    // One millisecond early there must be no new attempt, which pins each pause from below.
    EXPECT_EQ(pipes->attempts().size(), attempts) << pause.count();
    bench.timers.advance(1ms);
    ASSERT_TRUE(eventually([&] { return pipes->attempts().size() == attempts + 1; }));
    ++attempts;
  }
  const auto health = bench.health->get();
  // One record for the failed wait, with its error value, and seven for the failed creations,
  // which carry none.
  ASSERT_EQ(health.size(), 8u);
  EXPECT_EQ(health[0],
            std::make_pair(std::string("serviceUnavailable"), std::optional<std::int64_t>(6)));
  for (std::size_t i = 1; i < health.size(); ++i) {
    EXPECT_EQ(health[i],
              std::make_pair(std::string("serviceUnavailable"), std::optional<std::int64_t>()));
  }
  // The new instance listens; ticks missed meanwhile come afterwards.
  ASSERT_TRUE(eventually([&] { return bench.work->polls >= 2; }));
  EXPECT_EQ(bench.stop(), std::nullopt);
}

TEST_F(RunLoopTest, AStopDuringARetryIsHonoured) {
  start_running();
  // More failures than the test can use up, so only the stop can end the retries.
  pipes->failures_left = 1000;
  pipes->complete_wait(6);
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + 50ms); }));
  bench.timers.advance(50ms);
  // The second record comes from the first failed creation, after which the loop goes into its
  // next pause.
  ASSERT_TRUE(eventually([&] { return bench.health->get().size() == 2; }));
  EXPECT_EQ(bench.stop(), std::nullopt);
  EXPECT_TRUE(bench.status->reported(ServiceRunState::kStopPending));
}

TEST_F(RunLoopTest, TheStopWaitsForTheEngineSessionLock) {
  start_running();
  auto state = bench.work->state();
  // The test becomes the earlier holder behind which the stop has to queue.
  auto held = state->engine_lock.try_lock();
  ASSERT_TRUE(held);
  // Signalled directly, because the service cannot give its result while the test holds the lock.
  bench.notifications->stop.signal();
  // Once the stop waits here, its report and the new generation are already made, so both can be
  // checked without waiting.
  ASSERT_TRUE(eventually([&] { return state->engine_lock.waiting() == 1; }));
  EXPECT_TRUE(bench.status->reported(ServiceRunState::kStopPending));
  EXPECT_EQ(state->generation(), 1u);
  EXPECT_EQ(bench.work->engine_stops, 0);
  held->unlock();
  EXPECT_EQ(bench.result.get(), std::nullopt);
  EXPECT_EQ(bench.work->engine_stops, 1);
}

TEST_F(RunLoopTest, AFailedEngineStopEndsTheServiceWithItsWord) {
  bench.work->engine_stop_word = "cleanupFailed";
  start_running();
  // The word from the engine stop is passed on unchanged as the result of the service.
  EXPECT_EQ(bench.stop(), "cleanupFailed");
}

}  // namespace
}  // namespace ovrim::service
