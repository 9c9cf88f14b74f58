/*
 * Checks the start-up watchdog with a hand-stepped timer, so no test sits through the real pauses.
 * The test thread opens markers, lets one pause elapse and waits for the recorded line before it
 * changes the markers again.
 */
#include "routing_core/startup_watchdog.hpp"

#include <gtest/gtest.h>

#include "routing_core/test_output.hpp"
#include "routing_core/test_timer.hpp"

namespace ovrim::routing_core {
namespace {

using engine::WaitMarkers;
using engine::WaitPoint;

TEST(StartupWatchdog, ClassifiesTheDeepestMarkedOperation) {
  WaitMarkers markers;
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitOther");
  WaitMarkers::Scope network(markers, WaitPoint::kNetwork);
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitNetwork");
  WaitMarkers::Scope adapter(markers, WaitPoint::kAdapter);
  WaitMarkers::Scope driver(markers, WaitPoint::kDriverLoad);
  EXPECT_EQ(startup_wait_stage(markers), "coreWaitDriverLoad");
}

TEST(StartupWatchdog, ReportsAtFiveFifteenAndFortyFiveSecondsThenEnds) {
  WaitMarkers markers;
  test::RecordingOutput out;
  auto timer = std::make_unique<test::StepTimer>();
  // Taken before the move, because the watchdog then owns the timer; the reference stays good
  // while `dog` lives.
  test::StepTimer& t = *timer;
  StartupWatchdog dog(out, markers, std::move(timer));
  {
    WaitMarkers::Scope session(markers, WaitPoint::kTunSession);
    dog.start();
    t.elapse();
    // The session marker must stay open until the line has arrived, or the check could read the
    // markers after the scope has closed.
    ASSERT_TRUE(out.wait_for_lines(1));
  }
  WaitMarkers::Scope wg(markers, WaitPoint::kWireGuard);
  t.elapse();
  ASSERT_TRUE(out.wait_for_lines(2));
  t.elapse();
  ASSERT_TRUE(out.wait_for_lines(3));
  dog.stop();
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{"stage coreWaitTunSession", "stage coreWaitWireguard",
                                      "stage coreWaitWireguard"}));
  // The pauses add up to the check times: 5, then 5 + 10 = 15, then 15 + 30 = 45.
  EXPECT_EQ(t.requested(),
            (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(10),
                                               std::chrono::seconds(30)}));
}

TEST(StartupWatchdog, StoppedBeforeTheFirstCheckWritesNothing) {
  WaitMarkers markers;
  test::RecordingOutput out;
  StartupWatchdog dog(out, markers, std::make_unique<test::StepTimer>());
  dog.start();
  // No pause was let elapse, so the stop makes the first one return false and no line is due.
  dog.stop();
  EXPECT_TRUE(out.lines().empty());
}

}  // namespace
}  // namespace ovrim::routing_core
