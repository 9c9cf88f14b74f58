/*
 * Tries the lock, sleeps and tries again until it is taken, an attempt fails or the monotonic
 * deadline passes.
 */
#include "shell/startup_lock.hpp"

#include <algorithm>

namespace ovrim::shell {

common::Status wait_for_startup_lock(const TryTakeLock& try_take, const common::Clock& clock,
                                     const SleepFor& sleep) {
  const auto deadline = clock.monotonic_now() + kStartupLockWait;
  for (;;) {
    auto taken = try_take();
    if (!taken) return std::move(taken).error();
    if (*taken) return {};
    const auto now = clock.monotonic_now();
    if (now >= deadline) return common::make_error("timeout", kStartupLockBusy);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Cut to the time left, so the last attempt falls at the deadline; the 1 ms floor keeps a
    // remainder of 0.4 ms from becoming a sleep of zero.
    sleep(std::max(std::chrono::milliseconds(1), std::min(kStartupLockRetry, left)));
  }
}

}  // namespace ovrim::shell
