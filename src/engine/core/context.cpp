#include "engine/core/context.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include "engine/core/async.hpp"

namespace ovrim::engine {

Context::Context(Runtime& runtime, const common::Clock& clock)
    : runtime_(runtime), clock_(clock), cancel_state_(std::make_shared<CancelState>(runtime.io())) {
  cancel_state_->timer.expires_at(asio::steady_timer::time_point::max());
}

void Context::cancel() {
  cancelled_ = true;
  // The flag is set before the wake-up is posted, and a waiter checks the flag and starts its
  // wait within one step on the runtime's thread, so no wake-up is lost.
  asio::post(runtime_.io(), [state = cancel_state_] { state->timer.cancel(); });
}

asio::awaitable<void> Context::wait_cancelled() {
  auto state = cancel_state_;
  while (!cancelled_) {
    co_await state->timer.async_wait(kAsTuple);
  }
}

Status Context::stage_point(std::string_view stage) {
  const auto code = faults_.stage_fault(stage);
  if (!code) return {};
  return Error::system(*code, "injected failure").tagged(stage);
}

asio::awaitable<Status> Context::pass_wait_point(WaitPoint p) {
  if (!faults_.hangs_at(p)) co_return Status();
  co_await wait_cancelled();
  co_return Error::message("start cancelled while waiting");
}

}  // namespace ovrim::engine
