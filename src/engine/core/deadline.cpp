/*
 * Lets a timer and `finish` compete over one shared state: whichever comes first decides whether
 * the callback runs or is dropped.
 */
#include "engine/core/deadline.hpp"

namespace ovrim::engine {

Deadline::Deadline(const asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration timeout, std::function<void()> on_expiry)
    : state_(std::make_shared<State>()), timer_(executor) {
  state_->on_expiry = std::move(on_expiry);
  timer_.expires_after(timeout);
  timer_.async_wait([state = state_](std::error_code ec) {
    // `done` covers a handler already queued when the timer is cancelled, which still arrives
    // without an error.
    if (ec || state->done) return;
    state->expired = true;
    // Moved out first, so the callback may call `finish` or destroy the deadline without
    // destroying itself while running.
    auto expiry = std::move(state->on_expiry);
    state->on_expiry = nullptr;
    if (expiry) expiry();
  });
}

void Deadline::finish() {
  if (state_->done) return;
  state_->done = true;
  state_->on_expiry = nullptr;
  timer_.cancel();
}

}  // namespace ovrim::engine
