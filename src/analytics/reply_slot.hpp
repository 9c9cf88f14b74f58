#pragma once
// A one-shot reply between threads: the queue thread answers it once, or drops it unanswered
// (the waiter then sees no value). The waiting side may block with a time limit or wait as an
// Asio operation that completes on its own executor.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ovrim::analytics {

template <class T>
class ReplySlot {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<T> value;
    bool done = false;
    std::function<void()> waiter;  // resumes an asynchronous wait
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish(std::nullopt);
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(std::nullopt); }

    void answer(T value) { finish(std::move(value)); }

   private:
    void finish(std::optional<T> value) {
      if (!state_) return;
      std::function<void()> resume;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        state_->done = true;
        resume = std::move(state_->waiter);
      }
      state_->done_cv.notify_all();
      state_.reset();
      if (resume) resume();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // The answer, or none when the slot was dropped unanswered or `limit` passed.
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(state_->mutex);
      state_->done_cv.wait_for(lock, limit, [&] { return state_->done; });
      return state_->done ? std::move(state_->value) : std::nullopt;
    }

    bool ready() const {
      std::lock_guard lock(state_->mutex);
      return state_->done;
    }

    // Completes with the answer, or with none when the slot was dropped unanswered.
    template <class Token>
    auto async_wait(Token&& token) {
      return asio::async_initiate<Token, void(std::optional<T>)>(
          [state = state_](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [state, shared, ex]() {
              asio::post(ex, [state, shared]() {
                std::optional<T> value;
                {
                  std::lock_guard lock(state->mutex);
                  value = std::move(state->value);
                }
                (*shared)(std::move(value));
              });
            };
            bool now = false;
            {
              std::lock_guard lock(state->mutex);
              now = state->done;
              if (!now) state->waiter = resume;
            }
            if (now) resume();
          },
          token);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace ovrim::analytics
