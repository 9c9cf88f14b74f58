#pragma once
// A lock for tasks that may hold it across waits: one holder at a time, waiters served in the
// order they came. A waiter that is abandoned while it waits leaves the queue; the lock is never
// handed to it.

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ovrim::service {

class WakeSignal;

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope (also when its task is abandoned).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits behind every earlier holder and waiter. Nothing when the wait was cancelled.
  asio::awaitable<std::optional<Guard>> lock();
  // The lock when it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock();
  // Tasks waiting for the lock.
  std::size_t waiting();

 private:
  struct Waiter;
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ovrim::service
