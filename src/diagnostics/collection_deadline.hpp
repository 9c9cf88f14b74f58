#pragma once
// The collection deadline of the calling thread: set by a collection worker while it runs a
// collector, read by the collectors to bound their own work, absent on every other thread.

#include <chrono>
#include <optional>

namespace ovrim::diagnostics {

using MonotonicTime = std::chrono::steady_clock::time_point;

std::optional<MonotonicTime> collection_deadline();
void set_collection_deadline(std::optional<MonotonicTime> deadline);

// Sets the deadline for one scope and clears it again at its end.
class ScopedCollectionDeadline {
 public:
  explicit ScopedCollectionDeadline(MonotonicTime deadline) { set_collection_deadline(deadline); }
  ~ScopedCollectionDeadline() { set_collection_deadline(std::nullopt); }
  ScopedCollectionDeadline(const ScopedCollectionDeadline&) = delete;
  ScopedCollectionDeadline& operator=(const ScopedCollectionDeadline&) = delete;
};

}  // namespace ovrim::diagnostics
