#include "common/clock.hpp"

namespace ovrim::common {

const SystemClock& SystemClock::instance() {
  // Never destroyed: a detached thread (the analytics queue) may still read the clock while the
  // process ends and its statics are destroyed.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

Clock::MonotonicTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

ManualClock::ManualClock(MonotonicTime monotonic, SystemTime system)
    : monotonic_(monotonic), system_(system) {}

Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::set_monotonic(MonotonicTime t) {
  std::lock_guard lock(mutex_);
  monotonic_ = t;
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  monotonic_ += std::chrono::duration_cast<MonotonicTime::duration>(d);
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
}

std::uint64_t unix_now(const Clock& clock) {
  // The system clock's epoch is the Unix epoch (guaranteed since C++20).
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool is_stale(Clock::MonotonicTime instant, const Clock& clock) {
  const auto now = clock.monotonic_now();
  if (instant > now) return false;
  return now - instant >= kStaleAfter;
}

}  // namespace ovrim::common
