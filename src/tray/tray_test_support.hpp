#pragma once
// A run-journal queue for the tray's tests: a fixed capacity, and a writer the test plays by hand
// (or lets acknowledge every flush at once).

#include <mutex>
#include <vector>

#include "tray/runtime_records.hpp"

namespace ovrim::tray::testing {

class FakeQueue final : public RecordQueue {
 public:
  explicit FakeQueue(const common::Clock& clock, std::size_t capacity = 256)
      : clock_(clock), shared_(clock.monotonic_now()), capacity_(capacity) {}

  bool offer(diagnostics::RuntimeEvent&& record) override {
    std::lock_guard lock(mutex_);
    if (records_.size() >= capacity_) return false;
    if (acknowledge_flushes && record.event == diagnostics::kFlushCommand)
      shared_.flush_acknowledged.store(static_cast<std::uint64_t>(*record.value));
    records_.push_back(std::move(record));
    return true;
  }
  diagnostics::RunShared& shared() override { return shared_; }
  const common::Clock& clock() const override { return clock_; }

  std::vector<diagnostics::RuntimeEvent> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  bool acknowledge_flushes = false;

 private:
  const common::Clock& clock_;
  diagnostics::RunShared shared_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<diagnostics::RuntimeEvent> records_;
};

}  // namespace ovrim::tray::testing
