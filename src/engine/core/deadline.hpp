#pragma once
// A watch on a running operation: if the time passes before the operation finishes, `on_expiry`
// runs once (typically cancelling or closing the object the operation waits on). The state is
// shared with the timer's handler, so an expiry that races with the end of the operation touches
// nothing after `finish`.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace ovrim::engine {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration timeout,
           std::function<void()> on_expiry);
  ~Deadline() { finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The operation ended: the expiry will not run any more.
  void finish();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool done = false;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace ovrim::engine
