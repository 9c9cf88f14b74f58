#pragma once
// A bounded first-in-first-out channel between threads: any number of senders that never wait
// (or, for a result, wait for room), one receiver that waits with a time limit. The channel closes
// for senders when the receiver goes, and for the receiver when the last sender goes and nothing
// is left in it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ovrim::analytics {

enum class SendResult { kPlaced, kFull, kClosed };

template <class T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(const Sender& o) : state_(o.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Places `item` without waiting; it is moved from only when placed.
    SendResult try_send(T& item) {
      if (!state_) return SendResult::kClosed;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendResult::kClosed;
        if (state_->items.size() >= state_->capacity) return SendResult::kFull;
        state_->items.push_back(std::move(item));
      }
      state_->readable.notify_one();
      return SendResult::kPlaced;
    }

    // Waits for room as long as needed; false (and `item` dropped) once the receiver is gone.
    bool send_waiting(T item) {
      if (!state_) return false;
      {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
          return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
      }
      state_->readable.notify_one();
      return true;
    }

    // Ends this sender now (as its destruction would).
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->readable.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  enum class Received { kItem, kTimedOut, kClosed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_receive() {
      std::optional<T> item;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return item;
        item.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->writable.notify_one();
      return item;
    }

    // Waits at most `limit` for an item.
    Received receive_for(std::chrono::milliseconds limit, std::optional<T>& out) {
      {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, limit,
                                  [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) {
          return state_->senders == 0 ? Received::kClosed : Received::kTimedOut;
        }
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->writable.notify_one();
      return Received::kItem;
    }

    // Closes the channel for senders; what still waits in it is dropped (outside the lock, so
    // dropping an item may itself take other locks).
    void close() {
      if (!state_) return;
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        left.swap(state_->items);
      }
      state_->writable.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace ovrim::analytics
