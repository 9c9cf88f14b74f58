#pragma once
// Wakes every task waiting at the moment it is signalled; keeps nothing for later waiters. A task
// registers first and then looks at what it waits for, so a signal given between its look and its
// wait still wakes it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ovrim::host {

class Notifier {
 public:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : woken(executor, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> woken;
  };

  // Signals every registered waiter. Any thread; never waits.
  void notify_all();

  // Registers, then asks `done`; waits for a signal while it answers false and asks again after
  // each one.
  asio::awaitable<void> wait_until(std::function<bool()> done);

  std::size_t waiting();

 private:
  std::shared_ptr<Waiter> enroll(const asio::any_io_executor& executor);
  void withdraw(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ovrim::host
