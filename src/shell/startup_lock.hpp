#pragma once
// The start-up lock: held by a launch from before it builds its windows until the build is done,
// so that two launches started together cannot both become the instance of the session. The
// second waits until the first has registered, then finds it and hands its arguments over.
//
// The wait is bounded; a lock whose holder ended counts as taken (the system frees it with the
// process).

#include <chrono>
#include <functional>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace ovrim::shell {

inline constexpr std::chrono::milliseconds kStartupLockWait{60000};
// How often a waiting launch tries the lock again.
inline constexpr std::chrono::milliseconds kStartupLockRetry{50};

// The failure texts of start-up, written to standard error before the process ends.
inline constexpr std::string_view kStartupLockFailure = "Could not serialize desktop startup";
inline constexpr std::string_view kStartupLockBusy = "desktop startup registration is busy";

// One attempt to take the lock without waiting: true when taken, false when another launch holds
// it, an error when the lock cannot be made at all.
using TryTakeLock = std::function<common::Result<bool>()>;
using SleepFor = std::function<void(std::chrono::milliseconds)>;

// Tries until the lock is taken or `kStartupLockWait` has passed on the monotonic clock. Failures:
// "timeout" (detail kStartupLockBusy) after the wait; the attempt's own error when the lock cannot
// be made.
common::Status wait_for_startup_lock(const TryTakeLock& try_take, const common::Clock& clock,
                                     const SleepFor& sleep);

}  // namespace ovrim::shell
