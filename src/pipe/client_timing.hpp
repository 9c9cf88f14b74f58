#pragma once
// What the service-pipe client needs of time: a monotonic clock, a short pause between attempts
// to open a busy pipe, and a wait for a deadline. The runtime's own timing uses the steady clock
// and the runtime's timers; tests give a clock they move by hand.

#include <asio/awaitable.hpp>

#include <chrono>

#include "common/clock.hpp"

namespace ovrim::pipe {

class ClientTiming {
 public:
  using Time = common::Clock::MonotonicTime;

  virtual ~ClientTiming() = default;
  virtual Time now() const = 0;
  // Suspends the calling task for `duration`.
  virtual asio::awaitable<void> pause(std::chrono::milliseconds duration) = 0;
  // Completes once now() has reached `deadline`; ends early when the task is cancelled.
  virtual asio::awaitable<void> wait_until(Time deadline) = 0;
};

// The steady clock and the runtime's timers.
ClientTiming& runtime_timing();

}  // namespace ovrim::pipe
