#pragma once
// A channel that a thread outside the runtime sends to. Such a thread (a pipe reader blocked on a
// core that outlives the runtime, or a blocking write whose wait was given up) may still run when
// the runtime is torn down: the hand-off is disarmed as the runtime's context begins to shut down,
// before any of the context's own services go, and from then on a send is dropped. The thread never
// touches the channel, its executor or its context afterwards.

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/query.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ovrim::connection {

namespace detail {

class HandoffSlot {
 public:
  virtual ~HandoffSlot() = default;
  virtual void disarm() = 0;
};

// Added to a context after its first channel, so it shuts down before the channels and the
// scheduler do (a context shuts its services down newest first).
class ContextShutdownWatch final : public asio::execution_context::service {
 public:
  using key_type = ContextShutdownWatch;
  static inline asio::execution_context::id id;

  explicit ContextShutdownWatch(asio::execution_context& context) : service(context) {}

  // False once the context is shutting down.
  bool watch(std::weak_ptr<HandoffSlot> slot) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    std::erase_if(slots_, [](const std::weak_ptr<HandoffSlot>& s) { return s.expired(); });
    slots_.push_back(std::move(slot));
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HandoffSlot>> slots;
    {
      std::lock_guard lock(mutex_);
      down_ = true;
      slots.swap(slots_);
    }
    for (auto& slot : slots) {
      if (auto live = slot.lock()) live->disarm();
    }
  }

  std::mutex mutex_;
  bool down_ = false;
  std::vector<std::weak_ptr<HandoffSlot>> slots_;
};

}  // namespace detail

template <class T>
class ForeignHandoff final : public detail::HandoffSlot,
                             public std::enable_shared_from_this<ForeignHandoff<T>> {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

  // The channel to wait on, bound to `executor`'s context (the one armed before when it is
  // still armed). The waiter holds the returned channel for as long as it waits.
  template <class Executor>
  std::shared_ptr<Channel> arm(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    std::shared_ptr<Channel> fresh;
    {
      std::lock_guard lock(mutex_);
      if (channel_ && context_ == &context) return channel_;
    }
    // Made before the watch is added, so the channels' service shuts down after the watch.
    fresh = std::make_shared<Channel>(executor, 1);
    auto& watch = asio::use_service<detail::ContextShutdownWatch>(context);
    std::shared_ptr<Channel> old;
    std::lock_guard lock(mutex_);
    if (!watch.watch(this->weak_from_this())) return fresh;  // never sent to
    old = std::exchange(channel_, fresh);
    context_ = &context;
    return fresh;
  }

  // From any thread: hands `value` to the waiter while the hand-off is armed.
  void send(T value) {
    std::lock_guard lock(mutex_);
    if (channel_) (void)channel_->try_send(asio::error_code{}, std::move(value));
  }

  void disarm() override {
    std::shared_ptr<Channel> last;
    {
      std::lock_guard lock(mutex_);
      last = std::move(channel_);
      context_ = nullptr;
    }
    // Released outside the lock: freeing the channel may end a waiter's frame.
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Channel> channel_;
  const asio::execution_context* context_ = nullptr;
};

}  // namespace ovrim::connection
