#pragma once
// Where the service's tasks get their time: the steady clock with the runtime's timers, or, in
// tests, a clock moved by hand, so that every timing rule of the service can be tested without
// waiting for real time to pass.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "common/clock.hpp"

namespace ovrim::service {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Any thread. A timer that has not fired yet will not fire; one whose call is already on its
  // way may still run, so the call must tolerate coming late.
  virtual void cancel() = 0;
};

class Timers {
 public:
  using Time = common::Clock::MonotonicTime;

  virtual ~Timers() = default;
  virtual Time now() const = 0;
  // Calls `fire` through `executor` once now() has reached `due` (at once for a time already
  // past). The executor should be a strand the caller's other work runs on.
  virtual std::unique_ptr<TimerHandle> start(Time due, const asio::any_io_executor& executor,
                                             std::function<void()> fire) = 0;
};

// The steady clock and the runtime's timers; one shared instance.
Timers& runtime_timers();

// Suspends the calling task until `due`. False when the task was cancelled first.
asio::awaitable<bool> sleep_until(Timers& timers, Timers::Time due);

}  // namespace ovrim::service
