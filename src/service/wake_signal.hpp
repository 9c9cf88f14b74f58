#pragma once
// A wake-up for one waiting task that any thread may give. A signal given while nobody waits is
// kept, one at most (further signals collapse into it), and satisfies the next wait at once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace ovrim::service {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor);

  // Never blocks.
  void notify();
  // Takes a kept signal without waiting; false when there is none.
  bool try_take();
  // Waits for a signal; false when the wait was cancelled (the task is being abandoned).
  asio::awaitable<bool> wait();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace ovrim::service
