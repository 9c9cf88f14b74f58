/*
 * Each waiter serves for one signal. wait_until enrols a new one on every round, asks its
 * condition and then suspends on that waiter's channel, while notify_all takes the whole list and
 * fills the channels. The mutex guards only the list.
 */
#include "host/core/notifier.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace ovrim::host {

void Notifier::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Taking the list leaves the sends outside the mutex.
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) (void)waiter->woken.try_send(asio::error_code{}, true);
}

std::shared_ptr<Notifier::Waiter> Notifier::enroll(const asio::any_io_executor& executor) {
  auto waiter = std::make_shared<Waiter>(executor);
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
  return waiter;
}

void Notifier::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

std::size_t Notifier::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<void> Notifier::wait_until(std::function<bool()> done) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = enroll(executor);
    // Withdrawn however the wait ends, also when the waiting task is abandoned.
    struct Withdraw {
      Notifier* notifier;
      std::shared_ptr<Waiter> waiter;
      ~Withdraw() { notifier->withdraw(waiter); }
    } withdraw{this, waiter};
    if (done()) co_return;
    // The channel has one place, so a signal sent before this receive is kept and completes it.
    co_await waiter->woken.async_receive(asio::use_awaitable);
  }
}

}  // namespace ovrim::host
