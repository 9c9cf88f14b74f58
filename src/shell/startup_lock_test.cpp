/*
 * Checks the waiting loop on a manual clock that the fixture advances by each sleep, so a wait of
 * sixty seconds takes no real time. Each test passes its own attempt function and compares the
 * outcome and the time slept with what it expects.
 */
#include "shell/startup_lock.hpp"

#include <gtest/gtest.h>

namespace ovrim::shell {
namespace {

using std::chrono::milliseconds;

struct Fixture {
  common::ManualClock clock;
  int attempts = 0;
  milliseconds slept{0};
  // Captures this, so a Fixture must stay where it was built; a copy's sleep would still advance
  // the first one's clock.
  SleepFor sleep = [this](milliseconds d) {
    slept += d;
    clock.advance(d);
  };
};

TEST(StartupLock, TakenAtOnceDoesNotWait) {
  Fixture f;
  const auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> {
        ++f.attempts;
        return true;
      },
      f.clock, f.sleep);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(f.attempts, 1);
  EXPECT_EQ(f.slept, milliseconds(0));
}

TEST(StartupLock, ReleasedJustBeforeTheLimitIsTaken) {
  Fixture f;
  const auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> {
        // Attempts fail at 0, 50 and so on up to 59950 ms, and the one at 60000 ms succeeds: the
        // loop must try before it checks the deadline.
        return f.clock.monotonic_now() >= common::Clock::MonotonicTime{} + kStartupLockWait;
      },
      f.clock, f.sleep);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(f.slept, kStartupLockWait);
}

TEST(StartupLock, HeldForTheWholeWaitTimesOutAtSixtySeconds) {
  Fixture f;
  const auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> {
        ++f.attempts;
        return false;
      },
      f.clock, f.sleep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), "timeout");
  EXPECT_EQ(st.error().detail, kStartupLockBusy);
  // It never sleeps past the limit, and it tried once more at the limit itself.
  EXPECT_EQ(f.slept, milliseconds(60000));
  // 60000 / 50 gives 1200 sleeps, each after an attempt, and the attempt at the limit makes 1201.
  EXPECT_EQ(f.attempts, 60000 / kStartupLockRetry.count() + 1);
}

TEST(StartupLock, ALockThatCannotBeMadeFailsAtOnce) {
  Fixture f;
  const auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> { return common::make_error("permissionDenied"); }, f.clock,
      f.sleep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), "permissionDenied");
  EXPECT_EQ(f.slept, milliseconds(0));
}

}  // namespace
}  // namespace ovrim::shell
