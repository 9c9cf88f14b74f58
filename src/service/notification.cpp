/*
 * Gives a signal in two steps: the shared state changes first, and the wake-ups are notified after
 * the mutex is released. Notification keeps a flag for its consumer, while ChangeNotification
 * empties its list of waiters.
 */
#include "service/notification.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

namespace ovrim::service {

void Notification::signal() {
  // Set before the wake-up, so a consumer that wakes finds the signal.
  pending_.store(true);
  std::shared_ptr<WakeSignal> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker->notify();
}

bool Notification::take() { return pending_.exchange(false); }

void Notification::attach(std::shared_ptr<WakeSignal> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void ChangeNotification::notify_all() {
  std::vector<std::shared_ptr<WakeSignal>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->notify();
}

std::size_t ChangeNotification::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<bool> ChangeNotification::wait(std::function<bool()> already) {
  auto waiter = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
  bool woken = already && already();
  if (!woken) woken = co_await waiter->wait();
  std::lock_guard lock(mutex_);
  // After notify_all() the list no longer holds this waiter and nothing is erased; a cancelled
  // wait or a true `already` leaves it to be removed here.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return woken;
}

}  // namespace ovrim::service
