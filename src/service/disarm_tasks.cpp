/*
 * Finishes a disarm in the background. Both tasks wait for the engine lock before they touch the
 * session and share one routine that stops it and writes the outcome. The deferred task then
 * removes leftover filters on the blocking pool, after giving the engine lock back.
 */
#include "service/disarm_tasks.hpp"

#include "service/blocking_work.hpp"

namespace ovrim::service {

asio::awaitable<void> stop_and_finish(ServiceState& state, const CommandContext& context,
                                      std::uint64_t g) {
  const auto word = co_await context.engine->stop_engine_session(state);
  if (word) {
    fail_connection(state, context, g, *word);
    co_return;
  }
  // Taken only after the stop has ended, so the state lock is not held across a wait;
  // fail_connection above takes it by itself.
  std::lock_guard lock(state.state_lock);
  if (state.generation() == g) finish_disconnect(state, context, g);
}

asio::awaitable<void> disarm_stop_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                       Context context) {
  auto engine_guard = co_await state->engine_lock.lock();
  if (!engine_guard || state->generation() != g) co_return;
  co_await stop_and_finish(*state, *context, g);
}

asio::awaitable<void> deferred_disarm_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                           Context context, bool interrupted) {
  {
    auto engine_guard = co_await state->engine_lock.lock();
    if (!engine_guard) co_return;
    // A superseded task skips only the session work and still goes on to the filter removal below.
    if (state->generation() == g) {
      if (interrupted) {
        co_await stop_and_finish(*state, *context, g);
      } else if (auto session = state->engine_session) {
        auto disarm = [session] { (void)session->disarm_session_protection(); };
        co_await run_blocking(context->blocking, std::move(disarm));
      }
    }
  }
  auto remove_rest = [state, context] {
    // The flag is read and the filters are removed under one hold of the lock, so arming done
    // under the same lock cannot fall between the two.
    std::lock_guard protection(state->protection_lock);
    if (!state->protection_armed.load()) {
      (void)connection::disarm_protection_filters(context->open_filtering());
    }
  };
  co_await run_blocking(context->blocking, std::move(remove_rest));
}

}  // namespace ovrim::service
