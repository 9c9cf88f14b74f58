#pragma once
// The signals by which tasks of the service tell each other that something happened.

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/wake_signal.hpp"

namespace ovrim::service {

// Stop and resume: given by the service manager's control thread, consumed by the run loop. A
// signal given while nobody looks is kept, one at most (repeated signals collapse into it), until
// it is taken. It can be made before the runtime exists; the task that consumes it attaches its
// wake-up once it runs.
class Notification {
 public:
  // Any thread; never blocks.
  void signal();
  // Takes the kept signal; false when there is none.
  bool take();
  bool pending() const { return pending_.load(); }
  // The wake-up to give on every later signal (replacing an earlier one; null detaches).
  void attach(std::shared_ptr<WakeSignal> waker);

 private:
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::shared_ptr<WakeSignal> waker_;
};

// Broadcast: signalling wakes every task waiting at that moment and keeps nothing for later
// waiters.
class ChangeNotification {
 public:
  // Any thread; never blocks.
  void notify_all();
  // Waits for the next signal; false when the wait was cancelled. `already`, when given, is
  // checked once the waiter is registered, and a true answer ends the wait at once: a task that
  // waits for a change it can see (a new connection generation) cannot miss one that happens
  // just before its wait.
  asio::awaitable<bool> wait(std::function<bool()> already = {});
  // Tasks waiting now.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<WakeSignal>> waiters_;
};

}  // namespace ovrim::service
