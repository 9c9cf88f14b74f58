/*
 * Hands the lock straight from holder to waiter: `release` grants it to the front of the queue
 * while `held_` stays true, so no newcomer can slip in between. A task that finds the lock taken
 * queues a `Waiter` and sleeps on its own wake signal. `mutex_` covers `held_`, the queue and
 * `granted`, and is not held across a wait.
 */
#include "service/async_mutex.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "service/wake_signal.hpp"

namespace ovrim::service {

// Shared by the queue and the waiting task, so `release` can still notify it after taking it off
// the queue.
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  WakeSignal wake;
  bool granted = false;  // under the mutex's own lock
};

void AsyncMutex::Guard::unlock() {
  if (mutex_ == nullptr) return;
  mutex_->release();
  // Makes a second `unlock`, or the destructor after it, do nothing.
  mutex_ = nullptr;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_ || !waiters_.empty()) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return Guard(this);
    }
    // Queued under the same lock as the check above, so a release cannot fall between the two and
    // miss this task.
    waiters_.push_back(waiter);
  }
  const bool woken = co_await waiter->wake.wait();
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    // Not granted means `release` has not popped it, so it is still in the queue and `find` meets
    // it.
    if (!granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  if (woken && granted) co_return Guard(this);
  if (granted) release();  // handed over while the wait was being cancelled: pass it on
  co_return std::nullopt;
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock stays held: it passes straight to the next waiter
  }
  next->wake.notify();
}

}  // namespace ovrim::service
