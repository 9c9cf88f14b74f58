/*
 * Checks that a late tick moves the due time to the next point of the original rhythm, and that
 * punctual ticks advance by one period.
 */
#include "service/intervals.hpp"

#include <gtest/gtest.h>

namespace ovrim::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Interval, LateTicksFireOnceAndKeepTheRhythm) {
  const Interval::Time t0{seconds(1000)};
  struct Case {
    milliseconds taken_after;  // when the tick due at t0 was taken
    seconds next_due;          // after t0
  };
  // At 2000 ms the next tick is due at that very moment; it counts as missed, so the due time goes
  // on to 4 s.
  const Case cases[] = {
      {milliseconds(0), seconds(2)},          {milliseconds(1999), seconds(2)},
      {milliseconds(2000), seconds(4)},       {milliseconds(2001), seconds(4)},
      {milliseconds(3600000), seconds(3602)},  // an hour asleep: one tick, not 1800
  };
  for (const auto& c : cases) {
    Interval interval(t0, seconds(2));
    interval.taken(t0 + c.taken_after);
    EXPECT_EQ(interval.due(), t0 + c.next_due) << c.taken_after.count();
  }
}

TEST(Interval, OnTimeTicksFollowTheirPeriod) {
  const Interval::Time t0{seconds(5)};
  Interval interval(t0 + seconds(600), seconds(600));
  for (int i = 1; i <= 3; ++i) {
    // Taken exactly when due: the first tick at 605 s moves to 1205 s, which is 5 + 600 * 2.
    interval.taken(interval.due());
    EXPECT_EQ(interval.due(), t0 + seconds(600) * (i + 1));
  }
}

}  // namespace
}  // namespace ovrim::service
