#pragma once
// What the client knows about the running service: the process id of the service that last
// answered "status" and whether it accepts traced commands. One value per process, behind a
// mutex that is held only to copy the value in or out.

#include <cstdint>
#include <mutex>
#include <optional>

namespace ovrim::pipe {

struct TraceSupport {
  std::uint32_t process_id = 0;
  bool supports_diagnostic_trace = false;

  friend bool operator==(const TraceSupport&, const TraceSupport&) = default;
};

class TraceSupportCache {
 public:
  std::optional<TraceSupport> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(const TraceSupport& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TraceSupport> value_;
};

// The cache of this process.
TraceSupportCache& process_trace_support();

// Empties the cache of this process.
void forget_trace_support();

}  // namespace ovrim::pipe
