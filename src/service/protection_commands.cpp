#include "service/protection_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "service/blocking_work.hpp"
#include "service/connection_commands.hpp"
#include "service/disarm_tasks.hpp"
#include "service/ownership.hpp"

namespace ovrim::service {

namespace {

constexpr std::chrono::milliseconds kEngineLockWait{500};

using EngineHold = std::shared_ptr<AsyncMutex::Guard>;

// Under the state lock: the caller's Windows session is active (asked before the lock was
// taken, as the query may wait) and the ownership rule admits it.
common::Status admit(const Requester& requester, const ServiceState& state, bool active) {
  if (!active || !owner_admits(requester, state.session_owner)) {
    return common::make_error("permissionDenied", "protection change refused for this caller");
  }
  return {};
}

common::Status cleanup_failed(std::string_view detail) {
  return common::make_error("cleanupFailed", detail);
}

// Admits the caller and makes them the owner before the arm transaction runs, so that nobody
// else can take the connection meanwhile; true when they were not the owner already.
common::Result<bool> claim_for_arm(const Requester& requester, ServiceState& state,
                                   const CommandContext& context) {
  const bool active = session_active(context, requester.session);
  std::lock_guard lock(state.state_lock);
  if (auto admitted = admit(requester, state, active); !admitted) {
    return std::move(admitted).error();
  }
  const bool claimed = !state.session_owner;
  state.session_owner = SessionOwner{requester.owner, requester.session};
  return claimed;
}

// After a failed arm: an ownership claimed for it goes again when nothing else holds it.
void drop_arm_claim(const Requester& requester, ServiceState& state) {
  std::lock_guard lock(state.state_lock);
  if (is_session_owner(requester, state.session_owner) && state.status.phase == "disconnected" &&
      !state.status.connected && !state.protection_armed.load()) {
    state.session_owner.reset();
  }
}

// The arm transaction, under the protection lock alone. Blocking.
common::Status arm_filters(ServiceState& state, const CommandContext& context) {
  std::lock_guard protection(state.protection_lock);
  if (connection::arm_protection_filters(context.open_filtering()) != platform::kErrorSuccess) {
    return common::make_error("protectionUnavailable", "filters not armed");
  }
  state.protection_armed.exchange(true);
  return {};
}

struct DisarmStart {
  std::uint64_t g = 0;
  bool interrupted = false;  // the phase was "connecting" or "disconnecting"
};

common::Result<DisarmStart> begin_disarm(const Requester& requester, ServiceState& state,
                                         const CommandContext& context) {
  const bool active = session_active(context, requester.session);
  std::lock_guard lock(state.state_lock);
  if (auto admitted = admit(requester, state, active); !admitted) {
    return std::move(admitted).error();
  }
  DisarmStart start;
  start.g = state.advance_generation();
  const auto& phase = state.status.phase;
  start.interrupted = phase == "connecting" || phase == "disconnecting";
  if (start.interrupted) begin_disconnect(state, context, start.g);
  return start;
}

// The engine-session lock, or nothing once `due` has passed. The wait that loses is cancelled, so
// a lock waiter that timed out leaves the queue and is never handed the lock; a lock granted just
// as the time ran out is kept.
asio::awaitable<std::optional<AsyncMutex::Guard>> lock_within(AsyncMutex& mutex, Timers& timers,
                                                              Timers::Time due) {
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, mutex.lock(), asio::experimental::deferred),
      asio::co_spawn(executor, sleep_until(timers, due), asio::experimental::deferred));
  auto [order, lock_error, guard, sleep_error, slept] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)lock_error;
  (void)sleep_error;
  (void)slept;
  co_return std::move(guard);
}

// With the engine-session lock: the running session's own filters, then the armed set and its
// sublayer in one transaction, all under the protection lock.
common::Status lift_with_engine_lock(ServiceState& state, const CommandContext& context,
                                     EngineSession* session) {
  std::lock_guard protection(state.protection_lock);
  if (session != nullptr) {
    if (auto disarmed = session->disarm_session_protection(); !disarmed) return disarmed;
  }
  if (connection::disarm_protection_filters(context.open_filtering()) != platform::kErrorSuccess) {
    return cleanup_failed("armed set not removed");
  }
  state.protection_armed.exchange(false);
  return {};
}

// Without the engine-session lock: the filters in one transaction (which must succeed), then the
// filters and the sublayer in another (whose failure the follow-up task makes good).
common::Status lift_without_engine_lock(ServiceState& state, const CommandContext& context) {
  std::lock_guard protection(state.protection_lock);
  {
    auto opened = context.open_filtering();
    if (!opened) return cleanup_failed("filtering engine not opened");
    if (connection::commit_filter_deletion(**opened) != platform::kErrorSuccess) {
      return cleanup_failed("filters not deleted");
    }
    (void)connection::commit_protection_removal(**opened);
  }
  state.protection_armed.exchange(false);
  return {};
}

// What follows the removal while the engine-session lock is held (`hold`).
asio::awaitable<void> finish_with_engine_lock(EngineHold hold, bool session_running,
                                              DisarmStart start,
                                              const std::shared_ptr<ServiceState>& state,
                                              const Context& context) {
  if (start.interrupted && !session_running) {
    co_await stop_and_finish(*state, *context, start.g);
  } else if (start.interrupted) {
    hold.reset();
    asio::co_spawn(context->executor, disarm_stop_task(start.g, state, context), asio::detached);
  } else {
    std::lock_guard lock(state->state_lock);
    if (!state->engine_session && state->status.phase == "disconnected" &&
        !state->protection_armed.load()) {
      state->session_owner.reset();
    }
  }
}

}  // namespace

asio::awaitable<DispatchResult> handle_arm_protection(Requester requester,
                                                      std::shared_ptr<ServiceState> state,
                                                      Context context) {
  const auto claimed = claim_for_arm(requester, *state, *context);
  if (!claimed) co_return claimed.error();
  // The transaction may wait for the filtering engine: it runs on the blocking pool, and no lock
  // a runtime worker takes is held across it.
  auto arm = [state, context] { return arm_filters(*state, *context); };
  auto armed = co_await run_blocking(context->blocking, std::move(arm));
  if (!armed) {
    if (*claimed) drop_arm_claim(requester, *state);
    co_return std::move(armed).error();
  }
  co_return handle_status(*state);
}

asio::awaitable<DispatchResult> handle_disarm_protection(Requester requester,
                                                         std::shared_ptr<ServiceState> state,
                                                         Context context) {
  auto start = begin_disarm(requester, *state, *context);
  if (!start) co_return std::move(start).error();
  auto& timers = *context->timers;
  auto guard = co_await lock_within(state->engine_lock, timers, timers.now() + kEngineLockWait);
  if (!guard) {
    auto lift = [state, context] { return lift_without_engine_lock(*state, *context); };
    auto lifted = co_await run_blocking(context->blocking, std::move(lift));
    if (!lifted) co_return std::move(lifted).error();
    asio::co_spawn(context->executor,
                   deferred_disarm_task(start->g, state, context, start->interrupted),
                   asio::detached);
    co_return handle_status(*state);
  }
  // The blocking job shares the hold, so the lock outlasts the job even when this handler is
  // abandoned while it waits for it.
  auto hold = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  auto session = state->engine_session;
  auto lift = [hold, session, state, context] {
    (void)hold;
    return lift_with_engine_lock(*state, *context, session.get());
  };
  auto lifted = co_await run_blocking(context->blocking, std::move(lift));
  if (!lifted) co_return std::move(lifted).error();
  co_await finish_with_engine_lock(std::move(hold), session != nullptr, *start, state, context);
  co_return handle_status(*state);
}

void install_protection_handlers(HandlerTable& table, Context context) {
  table.set(pipe::CommandVariant::kArmProtection,
            [context](pipe::Command, Requester requester, std::shared_ptr<ServiceState> state) {
              return handle_arm_protection(std::move(requester), std::move(state), context);
            });
  table.set(pipe::CommandVariant::kDisarmProtection,
            [context](pipe::Command, Requester requester, std::shared_ptr<ServiceState> state) {
              return handle_disarm_protection(std::move(requester), std::move(state), context);
            });
}

}  // namespace ovrim::service
