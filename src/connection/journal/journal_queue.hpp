#pragma once
// The journal's bounded queue: many producers that never wait, one consumer that sleeps when it
// is empty.
//
// Producers claim a slot of a fixed ring with one atomic step and publish the message into it; a
// full ring refuses at once. The consumer parks on a condition variable only after announcing that
// it sleeps, and a producer takes the lock to wake it only then, so a busy queue is never locked.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "connection/journal/service_event.hpp"

namespace ovrim::connection::journal {

// A one-slot reply channel: the writer marks it done when it takes the flush marker.
class FlushReply {
 public:
  void complete();
  // True once completed; waits for at most `limit` of real time.
  bool wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct FlushMarker {
  std::shared_ptr<FlushReply> reply;
};

using JournalMessage = std::variant<ServiceEvent, FlushMarker>;

class JournalQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  JournalQueue();
  JournalQueue(const JournalQueue&) = delete;
  JournalQueue& operator=(const JournalQueue&) = delete;

  // Never waits. False when the queue holds kCapacity messages or has been closed.
  bool try_push(JournalMessage&& message);

  enum class Wait { kMessage, kTimedOut, kClosed };
  // The next message, waiting at most `limit` for one. kClosed once the queue is closed and empty.
  Wait pop(JournalMessage& out, std::chrono::nanoseconds limit);

  // Refuses further messages; the consumer still receives what was queued.
  void close();

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::optional<JournalMessage> message;
  };

  bool try_pop(JournalMessage& out);
  void wake_consumer();

  std::array<Cell, kCapacity> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_at_{0};
  alignas(64) std::size_t dequeue_at_ = 0;  // the consumer's alone
  std::atomic<bool> closed_{false};
  std::atomic<bool> consumer_sleeps_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace ovrim::connection::journal
