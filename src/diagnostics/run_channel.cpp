/*
 * A mutex-guarded ring carries records from many senders to the writer, and a one-time latch
 * reports start-up. Senders fail at once when the ring is full, while only the receiver waits.
 */
#include "diagnostics/run_channel.hpp"

#include <utility>

namespace ovrim::diagnostics {

bool RunChannel::try_send(RuntimeEvent&& record) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || count_ == kCapacity) return false;
    // With head_ 250 and count_ 10 the next free slot is 260 % 256 = 4.
    ring_[(head_ + count_) % kCapacity] = std::move(record);
    ++count_;
    wake = receiver_waits_;
  }
  if (wake) cv_.notify_one();
  return true;
}

RecordSource::Received RunChannel::receive(RuntimeEvent& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (count_ == 0 && !closed_) {
    receiver_waits_ = true;
    cv_.wait_for(lock, limit, [this] { return count_ != 0 || closed_; });
    receiver_waits_ = false;
  }
  // Queued records go out before kClosed, even after close().
  if (count_ == 0) return closed_ ? Received::kClosed : Received::kTimedOut;
  out = std::move(ring_[head_]);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return Received::kRecord;
}

void RunChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

void StartupSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    sent_ = true;
  }
  cv_.notify_all();
}

bool StartupSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate lets a notify() that came before the wait count.
  return cv_.wait_for(lock, limit, [this] { return sent_; });
}

}  // namespace ovrim::diagnostics
