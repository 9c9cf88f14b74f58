/*
 * Answers the connection commands at once and leaves the slow work to detached tasks. A start
 * passes through take_start_data and check_start without the state lock; then the owner check, the
 * new generation and the "connecting" status happen under one hold of it. The generation given to
 * connect_task is what lets a later command make that task stale.
 */
#include "service/connection_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connection/config/profile_checks.hpp"
#include "service/current_trace.hpp"
#include "service/intake.hpp"
#include "service/ownership.hpp"
#include "service/protection_commands.hpp"

namespace ovrim::service {

namespace {

// Moves the profile, key and policy into an object the connect task can share after the request is
// gone. The policy version stays behind in start, where check_start reads it.
std::shared_ptr<StartData> take_start_data(pipe::Start& start) {
  auto data = std::make_shared<StartData>();
  data->profile = std::move(start.profile);
  data->private_key = std::move(start.private_key);
  data->policy = std::move(start.policy);
  if (start.vless) {
    // Copied, not moved: a moved-from short text keeps its bytes in the object's own buffer.
    data->vless = *start.vless;
    // Has to precede the reset, which would release the texts without overwriting them.
    wipe_vless_profile(*start.vless);
    start.vless.reset();
  }
  data->protocol_mode = start.protocol_mode.empty() ? "auto" : std::move(start.protocol_mode);
  return data;
}

// The first failure wins, so the order decides the word the caller sees: version 4 together with
// an MTU of 0 gives "unsupportedRoutingPolicy", not the profile's error.
common::Status check_start(const pipe::Start& start, const StartData& data, UpdateState& update,
                           const CommandContext& context) {
  if (start.routing_policy_version != pipe::kRoutingPolicyVersion) {
    return common::make_error("unsupportedRoutingPolicy", "routing policy version");
  }
  if (auto checked = connection::validate_wireguard_profile(data.profile); !checked) return checked;
  if (auto key = connection::decode_key32(data.private_key.view()); !key) return key.error();
  const auto& mode = data.protocol_mode;
  if (mode != "auto" && mode != "vless" && mode != "wireguard") {
    return common::make_error(kInvalidRequest, "protocol mode");
  }
  // A VLESS profile is checked whenever there is one, even in mode "wireguard"; a missing one
  // matters only to mode "vless", so "auto" passes without it.
  if (data.vless) {
    if (auto checked = connection::validate_vless_profile(*data.vless); !checked) return checked;
  } else if (mode == "vless") {
    return common::make_error("vlessUnavailable", "no VLESS profile");
  }
  if (context.check_update_gate) {
    if (auto word = context.check_update_gate(update))
      return common::make_error(*word, "update gate");
  }
  return {};
}

}  // namespace

// A context without a session query makes each session inactive, and handle_start then refuses.
bool session_active(const CommandContext& context, std::uint32_t session) {
  return context.session_is_active && context.session_is_active(session);
}

DispatchResult handle_start(pipe::Start start, const Requester& requester,
                            const std::shared_ptr<ServiceState>& state, const Context& context) {
  auto data = take_start_data(start);
  if (auto checked = check_start(start, *data, *state->update, *context); !checked)
    return checked.error();
  const auto trace = current_trace().value_or(common::new_uuid_v4());
  std::uint64_t g = 0;
  // Asked before the state lock is taken: the session query is a system call that may wait.
  const bool active = session_active(*context, requester.session);
  {
    std::lock_guard lock(state->state_lock);
    // Checking the owner and taking ownership under the same hold keeps two callers from both
    // claiming a free connection.
    if (!owner_admits(requester, state->session_owner) || !active) {
      return common::make_error("permissionDenied", "start refused for this caller");
    }
    g = state->advance_generation();
    state->session_owner = SessionOwner{requester.owner, requester.session};
    state->status.device_id = data->profile.device_id;
    state->status.policy.reset();
    auto record = state_change_record("connecting", g);
    record = connection::journal::set_event_phase(std::move(record), "connecting");
    record.traceId = trace;
    record.operationId = trace;
    // Submitted under the lock so that the records keep the order of the state changes; this
    // relies on submit_event not waiting.
    context->submit_event(std::move(record));
    auto& status = state->status;
    // Clears what the previous connection left, so an old error or transport does not show beside
    // "connecting".
    status.phase = "connecting";
    status.connected = false;
    status.wireguard_backend.reset();
    status.active_transport.reset();
    status.connecting_stage.reset();
    status.error.reset();
  }
  // The task holds shared pointers to the state and the context, so both outlive this request.
  asio::co_spawn(with_trace(context->executor, trace),
                 connect_task(std::move(data), state, context, g), asio::detached);
  return handle_status(*state);
}

void install_connection_handlers(HandlerTable& table, Context context) {
  table.set_session_check(context->session_is_active);
  table.set(pipe::CommandVariant::kStart,
            [context](pipe::Command command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
              co_return handle_start(std::get<pipe::Start>(std::move(command.value)), requester,
                                     state, context);
            });
  // Both commands share one handler and differ only in the lift flag passed to handle_stop.
  for (const auto variant :
       {pipe::CommandVariant::kStop, pipe::CommandVariant::kDisconnectProtected}) {
    const bool lift = variant == pipe::CommandVariant::kDisconnectProtected;
    table.set(
        variant,
        [context, lift](pipe::Command, Requester,
                        std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
          handle_stop(state, context, lift);
          co_return handle_status(*state);
        });
  }
  install_protection_handlers(table, context);
}

}  // namespace ovrim::service
