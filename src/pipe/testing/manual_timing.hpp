#pragma once
// Test support: client timing on a clock the test moves. A pause moves the clock forward at once
// (so a 2 s busy budget passes in 80 pauses without real waiting); a deadline wait polls the
// clock, so a test ends a request's deadline by advancing the clock. Deadlines asked for are
// recorded.

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.hpp"
#include "pipe/client_timing.hpp"

namespace ovrim::pipe::testing {

class ManualTiming final : public ClientTiming {
 public:
  common::ManualClock clock;
  // Called after each pause with the number of pauses so far.
  std::function<void(int)> on_pause;

  Time now() const override { return clock.monotonic_now(); }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) override {
    clock.advance(duration);
    const int n = ++pauses_;
    if (on_pause) on_pause(n);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  asio::awaitable<void> wait_until(Time deadline) override {
    {
      std::lock_guard lock(mutex_);
      deadlines_.push_back(deadline - Time{});
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (clock.monotonic_now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(1));
      const auto [ec] =
          co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled: the work finished first
    }
  }

  int pauses() const { return pauses_; }
  // Deadlines asked for, as offsets from the clock's epoch.
  std::vector<std::chrono::nanoseconds> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::atomic<int> pauses_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> deadlines_;
};

}  // namespace ovrim::pipe::testing
