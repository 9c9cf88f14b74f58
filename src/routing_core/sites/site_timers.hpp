#pragma once
// How the site candidates and the site peer wait: every wait is for a moment of the context's
// monotonic clock or for a poke, whichever comes first, and the waiter looks again at what it
// waits for after each wake-up. With real time the alarm also fires at the moment itself; a test
// that moves a manual clock instead pokes every alarm after each move.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/clock.hpp"

namespace ovrim::routing_core {

using MonotonicTime = common::Clock::MonotonicTime;

class SiteAlarm : public std::enable_shared_from_this<SiteAlarm> {
 public:
  SiteAlarm(asio::io_context& io, const common::Clock& clock, bool real_time);
  // Returns at `deadline` (real time only), at a poke, or at once when a poke came since the
  // last wait. Only one task waits on an alarm at a time, on the runtime's thread.
  asio::awaitable<void> wait_until(MonotonicTime deadline);
  // Wakes the waiter; safe from any thread.
  void poke();

 private:
  asio::io_context& io_;
  const common::Clock& clock_;
  bool real_time_;
  asio::steady_timer timer_;
  bool poked_ = false;  // touched only on the runtime's thread
};

class SiteTimers {
 public:
  SiteTimers(asio::io_context& io, const common::Clock& clock, bool real_time = true);

  const common::Clock& clock() const { return clock_; }
  MonotonicTime now() const { return clock_.monotonic_now(); }
  std::shared_ptr<SiteAlarm> alarm();
  // Wakes every live alarm: after a stop, or after a test moved its clock.
  void poke_all();

 private:
  asio::io_context& io_;
  const common::Clock& clock_;
  bool real_time_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<SiteAlarm>> alarms_;
};

// A task started on its own whose result can be awaited until a deadline or a stop; a waiter
// that gives up leaves the task to finish later with nobody waiting for it.
template <class T>
class SpawnedTask {
 public:
  static SpawnedTask start(asio::io_context& io, SiteTimers& timers, asio::awaitable<T> task) {
    SpawnedTask spawned(timers);
    asio::co_spawn(io, deliver(spawned.shared_, std::move(task)), asio::detached);
    return spawned;
  }
  // The result, or nullopt once `deadline` passed or `stop` was set first.
  asio::awaitable<std::optional<T>> result_by(MonotonicTime deadline,
                                              const std::atomic<bool>& stop) {
    while (!shared_->result && !stop && timers_->now() < deadline) {
      co_await shared_->alarm->wait_until(deadline);
    }
    co_return std::move(shared_->result);
  }

 private:
  struct Shared {
    std::optional<T> result;
    std::shared_ptr<SiteAlarm> alarm;
  };
  explicit SpawnedTask(SiteTimers& timers) : timers_(&timers), shared_(std::make_shared<Shared>()) {
    shared_->alarm = timers.alarm();
  }
  static asio::awaitable<void> deliver(std::shared_ptr<Shared> shared, asio::awaitable<T> task) {
    shared->result.emplace(co_await std::move(task));
    shared->alarm->poke();
  }
  SiteTimers* timers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrim::routing_core
