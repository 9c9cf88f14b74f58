#pragma once
// A lock that a task may hold across waits: one holder at a time, waiters served in the order
// they came.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <optional>

namespace ovrim::host {

class OperationLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class OperationLock;
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    OperationLock* lock_;
  };

  explicit OperationLock(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Waits behind every earlier holder and waiter.
  asio::awaitable<Guard> lock();
  // The lock when it is free; never waits.
  std::optional<Guard> try_lock();

 private:
  // The lock is held while the channel's one place is filled.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

}  // namespace ovrim::host
