#pragma once
// Clocks are passed in, so timing rules can be tested with a clock the test moves by hand.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace ovrim::common {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // For measuring elapsed time: never goes back, unaffected by changes of the wall clock.
  virtual MonotonicTime monotonic_now() const = 0;
  // Wall-clock time (UTC).
  virtual SystemTime system_now() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  // One shared instance for the whole process.
  static const SystemClock& instance();

  MonotonicTime monotonic_now() const override;
  SystemTime system_now() const override;
};

// A clock for tests: stands still until it is set or advanced. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ManualClock(MonotonicTime monotonic, SystemTime system);

  MonotonicTime monotonic_now() const override;
  SystemTime system_now() const override;

  void set_monotonic(MonotonicTime t);
  void set_system(SystemTime t);
  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  MonotonicTime monotonic_{};
  SystemTime system_{};
};

// Whole seconds since 1970-01-01 00:00 UTC, rounded down; 0 for any earlier time.
std::uint64_t unix_now(const Clock& clock = SystemClock::instance());

// How long a pending attempt (such as a sign-in) may wait before it has expired.
inline constexpr std::chrono::seconds kStaleAfter{180};

// True when at least `kStaleAfter` has passed on the monotonic clock since `instant`; false for an
// instant that lies in the future.
bool is_stale(Clock::MonotonicTime instant, const Clock& clock = SystemClock::instance());

}  // namespace ovrim::common
