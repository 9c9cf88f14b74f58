#pragma once
// A watchdog timer for tests: each pause waits until the test lets it elapse or the watchdog stops.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "routing_core/startup_watchdog.hpp"

namespace ovrim::routing_core::test {

class StepTimer final : public WatchdogTimer {
 public:
  bool pause(std::chrono::seconds d) override {
    std::unique_lock lock(mutex_);
    requested_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || released_ >= requested_.size(); });
    return !stopped_ || released_ >= requested_.size();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Lets the pending pause elapse once the watchdog has asked for it.
  void elapse() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requested_.size() > released_; });
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> requested_;
  std::size_t released_ = 0;
  bool stopped_ = false;
};

}  // namespace ovrim::routing_core::test
