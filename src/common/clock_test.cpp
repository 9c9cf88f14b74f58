/*
 * Tests the time helpers with a clock moved by hand, so limits are hit exactly and without
 * waiting. The tables set one of the two clocks before each call: wall time for unix_now,
 * monotonic time for is_stale. The machine's clock is checked only loosely, since its readings
 * cannot be predicted.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace ovrim::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The system clock may tick more coarsely than nanoseconds, so the conversion has to be explicit.
Clock::SystemTime unix_time(std::chrono::nanoseconds since_epoch) {
  return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(since_epoch));
}

TEST(UnixNow, WholeSecondsAndZeroBefore1970) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::uint64_t expected;
  };
  // Times before 1970 must give 0; a negative count cast to unsigned would become a huge number.
  const Case cases[] = {
      {seconds(-86400 * 365), 0},  // 1969
      {milliseconds(-1), 0},
      {seconds(0), 0},
      {milliseconds(999), 0},
      {seconds(1), 1},
      {seconds(1700000000) + milliseconds(999), 1700000000},
      {seconds(4102444800), 4102444800},  // 2100-01-01
  };
  ManualClock clock;
  for (const auto& c : cases) {
    clock.set_system(unix_time(c.since_epoch));
    EXPECT_EQ(unix_now(clock), c.expected) << c.since_epoch.count();
  }
}

TEST(IsStale, ExpiresAtOneHundredEightySeconds) {
  const Clock::MonotonicTime start{std::chrono::hours(5)};
  struct Case {
    std::chrono::nanoseconds now_after_start;
    bool stale;
  };
  const Case cases[] = {
      {seconds(-1), false},  // the instant lies ahead of now
      {seconds(0), false},  {seconds(179), false}, {milliseconds(179999), false},
      {seconds(180), true}, {seconds(3600), true},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    clock.set_monotonic(start + c.now_after_start);
    EXPECT_EQ(is_stale(start, clock), c.stale) << c.now_after_start.count();
  }
}

TEST(ManualClock, AdvanceMovesBothClocks) {
  ManualClock clock(Clock::MonotonicTime(seconds(10)), unix_time(seconds(1000)));
  clock.advance(milliseconds(2500));
  EXPECT_EQ(clock.monotonic_now(), Clock::MonotonicTime(milliseconds(12500)));
  // 1000 s plus 2.5 s is 1002.5 s, rounded down.
  EXPECT_EQ(unix_now(clock), 1002u);
  EXPECT_FALSE(is_stale(clock.monotonic_now() - seconds(1), clock));
}

TEST(SystemClock, ReadsTheMachineClock) {
  const Clock& clock = SystemClock::instance();
  EXPECT_EQ(&clock, &SystemClock::instance());
  EXPECT_GT(unix_now(clock), 1600000000u);  // after September 2020
  EXPECT_GT(unix_now(), 1600000000u);
  const auto first = clock.monotonic_now();
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(first, clock.monotonic_now());
  EXPECT_FALSE(is_stale(first));
}

}  // namespace
}  // namespace ovrim::common
