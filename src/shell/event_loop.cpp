#include "shell/event_loop.hpp"

#include <memory>

namespace ovrim::shell {

int EventLoop::run() {
  std::unique_lock lock(mutex_);
  thread_ = std::this_thread::get_id();
  while (!stop_code_) {
    if (tasks_.empty()) {
      wake_.wait(lock, [this] { return stop_code_ || !tasks_.empty(); });
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes while the lock is free
    lock.lock();
  }
  ended_ = true;
  thread_.reset();
  auto dropped = std::move(tasks_);
  tasks_.clear();
  const int code = *stop_code_;
  lock.unlock();
  wake_.notify_all();
  dropped.clear();  // releases the waiters of tasks that never ran
  return code;
}

void EventLoop::stop(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_code_) stop_code_ = code;
  }
  wake_.notify_all();
}

bool EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || stop_code_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
  return true;
}

bool EventLoop::run_and_wait(std::function<void()> task) {
  if (on_loop_thread()) {
    task();
    return true;
  }
  // The done flag lives beside the task: when the loop drops the task unrun, the flag's owner is
  // destroyed and the waiter sees the loop ended.
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
  };
  auto waiter = std::make_shared<Waiter>();
  struct Notifier {
    std::shared_ptr<Waiter> w;
    bool ran = false;
    ~Notifier() {
      if (!w) return;
      {
        std::lock_guard lock(w->m);
        w->finished = true;
        w->ran = ran;
      }
      w->cv.notify_all();
    }
  };
  auto notifier = std::make_shared<Notifier>();
  notifier->w = waiter;
  const bool queued = post([task = std::move(task), notifier]() mutable {
    task();
    notifier->ran = true;
  });
  notifier.reset();
  if (!queued) return false;
  std::unique_lock lock(waiter->m);
  waiter->cv.wait(lock, [&] { return waiter->finished; });
  return waiter->ran;
}

bool EventLoop::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return thread_ && *thread_ == std::this_thread::get_id();
}

bool EventLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace ovrim::shell
