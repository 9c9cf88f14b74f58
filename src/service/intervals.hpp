#pragma once
// The run loop's periodic ticks. A tick that comes late (the machine slept, or the loop was busy
// retrying its pipe) fires once; the ticks it missed are skipped rather than fired in a burst, and
// the next one keeps the interval's rhythm.

#include <chrono>

#include "service/timers.hpp"

namespace ovrim::service {

class Interval {
 public:
  using Time = Timers::Time;
  using Duration = std::chrono::steady_clock::duration;

  Interval(Time first_due, Duration period) : due_(first_due), period_(period) {}

  Time due() const { return due_; }
  // The tick due at due() was taken at `now`: moves to the first tick of the rhythm after `now`.
  void taken(Time now);

 private:
  Time due_;
  Duration period_;
};

}  // namespace ovrim::service
