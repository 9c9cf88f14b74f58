/*
 * Passes messages from many threads to one through a ring in which each cell's sequence number
 * says whose turn it is. For position p, a cell holding p is free to fill, p + 1 means filled, and
 * p + kCapacity means emptied and ready for the next lap. Producers compete for enqueue_at_, while
 * dequeue_at_ has no protection and relies on there being a single consumer. The mutex serves only
 * sleeping and waking.
 */
#include "connection/journal/journal_queue.hpp"

#include <utility>

namespace ovrim::connection::journal {

static_assert((JournalQueue::kCapacity & (JournalQueue::kCapacity - 1)) == 0,
              "the ring's index arithmetic needs a power of two");

void FlushReply::complete() {
  {
    // Changing the flag under the lock keeps a waiter from testing it just before the change and
    // then sleeping through the notification.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool FlushReply::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

JournalQueue::JournalQueue() {
  for (std::size_t i = 0; i < kCapacity; ++i)
    cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool JournalQueue::try_push(JournalMessage&& message) {
  // Tested only on entry, so a push that runs alongside close() may still be queued.
  if (closed_.load(std::memory_order_acquire)) return false;
  std::size_t at = enqueue_at_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[at & (kCapacity - 1)];
    const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
    // Position 256 maps to cell 0. While message 0 is unread the cell holds 1, giving a lag of 1 -
    // 256 = -255; once popped it holds 256 and the lag is 0.
    const auto lag = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(at);
    if (lag == 0) {
      // A failed exchange reloads `at`, so the next round tries the current position.
      if (enqueue_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      return false;  // the slot still holds a message from one lap ago: full
    } else {
      at = enqueue_at_.load(std::memory_order_relaxed);
    }
  }
  cell->message.emplace(std::move(message));
  // Must follow the write of the message: the release makes it visible to the consumer's acquiring
  // load.
  cell->sequence.store(at + 1, std::memory_order_release);
  // Pairs with the fence in pop(): either the consumer sees this message or we see it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (consumer_sleeps_.load(std::memory_order_relaxed)) wake_consumer();
  return true;
}

bool JournalQueue::try_pop(JournalMessage& out) {
  Cell& cell = cells_[dequeue_at_ & (kCapacity - 1)];
  // Also false when the cell is claimed but not yet published; later messages wait behind it,
  // which keeps the order.
  if (cell.sequence.load(std::memory_order_acquire) != dequeue_at_ + 1) return false;
  out = std::move(*cell.message);
  cell.message.reset();
  cell.sequence.store(dequeue_at_ + kCapacity, std::memory_order_release);
  ++dequeue_at_;
  return true;
}

JournalQueue::Wait JournalQueue::pop(JournalMessage& out, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (try_pop(out)) return Wait::kMessage;
    std::unique_lock lock(mutex_);
    // The lock is held from here until the wait begins, so a producer that sees the flag cannot
    // notify before the consumer is listening.
    consumer_sleeps_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (try_pop(out)) {
      consumer_sleeps_.store(false, std::memory_order_relaxed);
      return Wait::kMessage;
    }
    // A producer that claimed its slot before close() may still be publishing; its message is
    // taken on a later round, so "closed" is only reported with nothing claimed.
    if (closed_.load(std::memory_order_acquire) &&
        enqueue_at_.load(std::memory_order_acquire) == dequeue_at_) {
      consumer_sleeps_.store(false, std::memory_order_relaxed);
      return Wait::kClosed;
    }
    const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    consumer_sleeps_.store(false, std::memory_order_relaxed);
    lock.unlock();
    // A message may have arrived just as the time ran out, hence one last look.
    if (timed_out) return try_pop(out) ? Wait::kMessage : Wait::kTimedOut;
  }
}

void JournalQueue::close() {
  closed_.store(true, std::memory_order_release);
  wake_consumer();
}

void JournalQueue::wake_consumer() {
  std::lock_guard lock(mutex_);
  cv_.notify_one();
}

}  // namespace ovrim::connection::journal
