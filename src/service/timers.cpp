/*
 * Runs timers on the steady clock and builds a task's sleep on top of the Timers interface.
 * sleep_until starts a timer that notifies a wake signal, waits on that signal, then cancels the
 * timer, so it works the same with any Timers source.
 */
#include "service/timers.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "service/wake_signal.hpp"

namespace ovrim::service {

namespace {

class SteadyTimerHandle final : public TimerHandle {
 public:
  explicit SteadyTimerHandle(std::shared_ptr<asio::steady_timer> timer)
      : timer_(std::move(timer)) {}
  ~SteadyTimerHandle() override { SteadyTimerHandle::cancel(); }

  void cancel() override {
    if (!timer_) return;
    // The timer belongs to its executor's strand; it is cancelled there.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    // The posted task holds its own reference, so the timer lives until it is cancelled there; a
    // second call, such as the destructor's, does nothing.
    timer_.reset();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

class RuntimeTimers final : public Timers {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<TimerHandle> start(Time due, const asio::any_io_executor& executor,
                                     std::function<void()> fire) override {
    auto timer = std::make_shared<asio::steady_timer>(executor, due);
    timer->async_wait([timer, fire = std::move(fire)](asio::error_code ec) {
      // Cancelling also completes the wait, with an error, and must not count as firing.
      if (!ec) fire();
    });
    return std::make_unique<SteadyTimerHandle>(std::move(timer));
  }
};

}  // namespace

Timers& runtime_timers() {
  static RuntimeTimers timers;
  return timers;
}

asio::awaitable<bool> sleep_until(Timers& timers, Timers::Time due) {
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeSignal>(executor);
  // The callback shares the signal because it may still run after this task has returned.
  auto timer = timers.start(due, executor, [wake] { wake->notify(); });
  const bool woken = co_await wake->wait();
  timer->cancel();
  co_return woken;
}

}  // namespace ovrim::service
