#pragma once
// A line output for tests that keeps every line, and waits for lines to arrive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "routing_core/status_lines.hpp"

namespace ovrim::routing_core::test {

class RecordingOutput final : public LineOutput {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True once at least `n` lines were written (bounded wait).
  bool wait_for_lines(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace ovrim::routing_core::test
