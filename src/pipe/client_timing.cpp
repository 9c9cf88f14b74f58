/*
 * Gives the pipe client real time: a monotonic clock and waits on asio timers that run on the
 * calling coroutine's executor. The shared instance holds no state; each wait keeps its own timer.
 */
#include "pipe/client_timing.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrim::pipe {

namespace {

class RuntimeTiming final : public ClientTiming {
 public:
  Time now() const override { return common::SystemClock::instance().monotonic_now(); }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple returns the timer's error instead of throwing it, and the result is dropped.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> wait_until(Time deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

ClientTiming& runtime_timing() {
  static RuntimeTiming timing;
  return timing;
}

}  // namespace ovrim::pipe
