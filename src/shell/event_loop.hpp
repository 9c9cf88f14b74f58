#pragma once
// The host's event loop: a queue of tasks run one at a time on the thread that called `run`.
// Other threads post tasks or run one and wait for it. Once the loop has ended no task runs any
// more: waiting callers are released with "not run" and new posts are dropped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ovrim::shell {

class EventLoop {
 public:
  // Runs tasks until `stop` is called on the loop (from a task or another thread); returns the
  // code given to `stop`. Tasks still queued when it stops are dropped.
  int run();
  // Ends the loop after the task that is running now.
  void stop(int code);
  // False (and the task is dropped) once the loop has ended.
  bool post(std::function<void()> task);
  // Runs `task` on the loop and waits for it to finish; on the loop's own thread it runs inline.
  // False when the loop ended before the task ran.
  bool run_and_wait(std::function<void()> task);
  bool on_loop_thread() const;
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<std::thread::id> thread_;
  std::optional<int> stop_code_;
  bool ended_ = false;
};

}  // namespace ovrim::shell
