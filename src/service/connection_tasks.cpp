/*
 * Carries a connection from start to stop. A stop advances the generation and publishes
 * "disconnecting" at once, then leaves the slow part to a detached task. Connect and disconnect
 * tasks both take the engine lock first, so only one of them works on the engine session at a
 * time, and both stop whatever session they find there. Status fields are written under the state
 * lock, after comparing the task's generation with the current one; failures go through one
 * function that makes the same comparison. Lock order is engine lock first, then state lock.
 */
#include "service/connection_tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/error_codes.hpp"
#include "connection/journal/service_event.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::service {

namespace journal = connection::journal;

namespace {

constexpr std::chrono::seconds kAttemptBudget{240};

// Leaves the phase and the error alone, because the callers differ there: begin_disconnect clears
// the error, while fail_connection puts its code word in it.
void clear_connection_fields(pipe::Reply& status) {
  status.connected = false;
  status.statistics_available = false;
  status.wireguard_backend.reset();
  status.active_transport.reset();
  status.connecting_stage.reset();
  status.policy.reset();
}

}  // namespace

common::Result<EnginePaths> resolve_engine_paths(const CommandContext& context) {
  // The data folder is looked up first, so when both lookups fail its error is the one returned.
  auto data = context.service_data_dir();
  if (!data) return std::move(data).error();
  auto install = context.install_dir();
  if (!install) return std::move(install).error();
  return EnginePaths{*data / "routing", *install / std::string(kRoutingCoreProgramFile)};
}

void begin_disconnect(ServiceState& state, const CommandContext& context, std::uint64_t g) {
  record_state_change(context, "disconnecting", g);
  state.status.phase = "disconnecting";
  clear_connection_fields(state.status);
  state.status.error.reset();
}

void finish_disconnect(ServiceState& state, const CommandContext& context, std::uint64_t g) {
  record_state_change(context, "disconnected", g);
  state.status.phase = "disconnected";
  state.status.error.reset();
  // A "disconnectProtected" task clears protection_armed before it gets here, so the owner is let
  // go unless protection was armed again in between. A plain stop with protection armed keeps the
  // owner.
  if (!state.protection_armed.load()) state.session_owner.reset();
}

journal::ServiceEvent state_change_record(std::string_view phase, std::uint64_t g,
                                          std::optional<std::string> backend) {
  auto record = journal::new_service_event(journal::ServiceEventKind::stateChanged);
  if (phase == "connected") {
    record = journal::set_event_phase(std::move(record), phase);
  } else {
    record.phase = std::string(phase);
  }
  if (backend)
    record = journal::tag_event_backend(std::move(record), journal::BackendContext{backend, 0});
  // The generation travels in the record's value, so the "disconnecting" and "disconnected"
  // records of generation 7 both carry 7.
  record.value = static_cast<std::int64_t>(g);
  return record;
}

void record_state_change(const CommandContext& context, std::string_view phase, std::uint64_t g,
                         std::optional<std::string> backend) {
  context.submit_event(state_change_record(phase, g, std::move(backend)));
}

void fail_connection(ServiceState& state, const CommandContext& context, std::uint64_t g,
                     std::string_view code) {
  // Set before the lock and the generation check, so a superseded task still leaves word that its
  // clean-up failed.
  if (code == "cleanupFailed") state.cleanup_failed.store(true);
  // Takes the state lock itself, so call it without that lock held, unlike begin_disconnect,
  // finish_disconnect and record_state_change.
  std::lock_guard lock(state.state_lock);
  if (state.generation() != g) return;
  auto record = state_change_record("failed", g);
  // The journal gets the canonical form of the code, while the status below keeps the word exactly
  // as it was passed in.
  record.code = std::string(common::canonical_error_code(code));
  context.submit_event(std::move(record));
  state.status.phase = "disconnected";
  clear_connection_fields(state.status);
  state.status.error = std::string(code);
}

void handle_stop(const std::shared_ptr<ServiceState>& state, const Context& context,
                 bool disconnect_protected) {
  std::uint64_t g = 0;
  {
    // The new generation and the "disconnecting" phase are written under one hold of the lock. A
    // connect task makes its last check under the same lock, so it either published "connected"
    // before this block or sees the new generation and ends; it cannot overwrite "disconnecting"
    // afterwards.
    std::lock_guard lock(state->state_lock);
    g = state->advance_generation();
    begin_disconnect(*state, *context, g);
  }
  // Nobody waits for the detached task, so it gets its own shared pointers to the state and the
  // context.
  asio::co_spawn(context->executor, disconnect_task(g, state, context, disconnect_protected),
                 asio::detached);
}

asio::awaitable<void> connect_task(std::shared_ptr<StartData> start,
                                   std::shared_ptr<ServiceState> state, Context context,
                                   std::uint64_t g) {
  // Wipes on every way out, also when the runtime drops the task unfinished.
  struct Wipe {
    // Refers to the object held by the coroutine's own `start` parameter, which outlives this
    // local, so the reference is still valid when the destructor runs.
    StartData& start;
    ~Wipe() { wipe_start_request(start); }
  } wipe{*start};
  auto engine_guard = co_await state->engine_lock.lock();
  if (!engine_guard) co_return;
  // Read once, with the engine lock held; the attempts get this value even if the flag changes
  // while they run.
  const bool armed = state->protection_armed.load();
  // A superseded task must leave before the stop below, which could otherwise take down a session
  // that a newer task set up while this one waited for the lock.
  if (state->generation() != g) co_return;
  if (auto word = co_await context->engine->stop_engine_session(*state)) {
    fail_connection(*state, *context, g, *word);
    co_return;
  }
  // The 240 seconds start here, so waiting for the engine lock and stopping the earlier session do
  // not use them up.
  CancellationWatch watch{state, g, context->timers, context->timers->now() + kAttemptBudget};
  auto paths = resolve_engine_paths(*context);
  if (!paths) {
    fail_connection(*state, *context, g, paths.code());
    co_return;
  }
  auto session = co_await context->engine->run_engine_attempts(AttemptInput{*start, armed},
                                                               std::move(*paths), std::move(watch));
  if (!session) {
    fail_connection(*state, *context, g, session.code());
    co_return;
  }
  // Stored before the generation check, because stop_engine_session is given only the state and
  // has to find the new session there.
  state->engine_session = *session;
  if (state->generation() != g) {
    // A stop or a newer start came while the attempts ended: this task takes its session down.
    if (auto word = co_await context->engine->stop_engine_session(*state)) {
      fail_connection(*state, *context, g, *word);
    }
    co_return;
  }
  std::lock_guard lock(state->state_lock);
  // The check above ran without the state lock, so a stop may have slipped in since. The session
  // then stays in the state, and the connect or disconnect task of the newer generation stops it
  // after this task releases the engine lock.
  if (state->generation() != g) co_return;
  const auto backend = (*session)->backend_name();
  record_state_change(*context, "connected", g, backend);
  auto& status = state->status;
  status.active_transport = (*session)->transport_label();
  // The WireGuard back end's label; a VLESS connection has none (its journal records still name
  // their back end).
  if (status.active_transport == "vless") {
    status.wireguard_backend.reset();
  } else {
    status.wireguard_backend = backend;
  }
  status.connecting_stage.reset();
  status.phase = "connected";
  status.connected = true;
  status.policy = start->policy;
}

asio::awaitable<void> disconnect_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                      Context context, bool disconnect_protected) {
  auto engine_guard = co_await state->engine_lock.lock();
  if (!engine_guard || state->generation() != g) co_return;
  if (auto word = co_await context->engine->stop_engine_session(*state)) {
    fail_connection(*state, *context, g, *word);
    co_return;
  }
  // The filtering transaction runs on the blocking pool under the protection lock alone; the
  // state lock is taken afterwards, on this task, only to write the outcome.
  bool lifted = true;
  if (disconnect_protected) {
    // The lambda owns its pointers because it runs on another thread and must not depend on this
    // coroutine's frame.
    auto lift = [state, context, g] {
      std::lock_guard protection(state->protection_lock);
      // A newer generation or protection that is not armed means there is nothing to lift, which
      // counts as success; the generation check after the wait then decides whether an outcome is
      // written.
      if (state->generation() != g || !state->protection_armed.load()) return true;
      if (connection::disarm_protection_filters(context->open_filtering()) != 0) return false;
      // Cleared only after the filters were removed, so a failed removal leaves protection marked
      // as armed.
      state->protection_armed.exchange(false);
      return true;
    };
    lifted = co_await run_blocking(context->blocking, std::move(lift));
  }
  std::lock_guard lock(state->state_lock);
  if (state->generation() != g) co_return;
  if (!lifted) {
    state->status.error = "cleanupFailed";
    co_return;
  }
  finish_disconnect(*state, *context, g);
}

}  // namespace ovrim::service
