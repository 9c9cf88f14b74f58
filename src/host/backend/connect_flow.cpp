/*
 * Carries out one attempt to bring the tunnel up, ending with the service's answer to the start
 * command. Attempt::run wraps the work in its analytics records, and steps does the work itself.
 * With the kill switch on the order is status, material, arming, start; without it the material
 * comes first and the status after. The generation is compared again after the long waits, because
 * a sign-out or a disconnect can overtake the attempt there. A failed attempt returns its code and
 * does not put the phase back.
 */
#include "host/backend/connect_flow.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/api_errors.hpp"
#include "analytics/operations.hpp"
#include "host/backend/provisioning.hpp"
#include "host/backend/site_lists.hpp"
#include "host/core/host_codes.hpp"
#include "pipe/reply.hpp"

namespace ovrim::host {
namespace {

constexpr std::string_view kUpdateRequired = "updateRequired";

class Attempt {
 public:
  Attempt(Host& host, ConnectRequest request) : host_(host), request_(request) {}

  asio::awaitable<common::Status> run() {
    host_.analytics().set_connect({true, id_, request_.generation});
    capture_if_enabled(
        host_.analytics(),
        analytics::OperationStarted{
            request_.user_initiated ? analytics::triggers::user : analytics::triggers::automatic,
            analytics::actions::connect, id_});
    auto outcome = co_await steps();
    if (!outcome) {
      failure_category(host_.analytics(), id_, outcome.code());
      // Another attempt may have replaced the record while this one ran, so it is cleared only
      // when it still carries this id.
      const PendingOperation pending = host_.analytics().connect();
      if (pending.pending && pending.id == id_) host_.analytics().clear_connect();
    }
    co_return outcome;
  }

 private:
  // A moved generation ends both kinds of attempt: a request made at 7 is over once the host is at
  // 8. An automatic one must pass still_current as well.
  bool current() const {
    if (host_.generation.load() != request_.generation) return false;
    return request_.user_initiated || still_current(host_, request_.generation, request_.own);
  }

  // Commands are named by the caller before they are awaited.
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) {
    // Only a reference is kept across the wait, so the command has to live until the reply is in.
    co_return co_await host_.hooks().service->send(command);
  }

  // The service's status; a service without routing policy version 5, or without session
  // protection when the kill switch needs it, must be updated first.
  asio::awaitable<common::Result<pipe::Reply>> checked_status(bool need_protection) {
    const pipe::Command status_command{pipe::Status{}};
    auto status = co_await send(status_command);
    if (!status) co_return status;
    // The version must be equal, so a higher number is turned away as well as a lower one.
    if (status->routing_policy_version != pipe::kRoutingPolicyVersion ||
        (need_protection && !status->supports_session_protection)) {
      co_return common::make_error(kUpdateRequired, "service");
    }
    co_return status;
  }

  asio::awaitable<common::Result<ProvisionedConnection>> provision() {
    if (request_.user_initiated) co_return co_await provision_connection(host_);
    // The provisioning coroutine is handed over rather than awaited here, so that it can be
    // abandoned when another operation arrives.
    co_return co_await provision_or_cancel(host_, request_.generation, request_.own,
                                           provision_connection(host_));
  }

  common::Result<ProvisionedConnection> stored() {
    return cached_connection(host_.backend(), common::unix_now(host_.clock()));
  }

  // Provisioning, and the stored material when the backend or the node cannot be reached while
  // the account's access is not known to be anything but active.
  asio::awaitable<common::Result<ProvisionedConnection>> material_from_backend() {
    auto provisioned = co_await provision();
    // A cancelled attempt must not go on with stored material.
    if (provisioned || provisioned.code() == kCancelled) co_return provisioned;
    // For example, a dropped connection with active access leads to the stored material, while the
    // same failure with "paused" access returns the original code.
    if (!account::classify_connect_error(provisioned.code(), access_)) co_return provisioned;
    co_return stored();
  }

  asio::awaitable<common::Status> steps() {
    // Comes before the phase is set, so an attempt already overtaken leaves the phase untouched.
    if (!current()) co_return common::make_error(kCancelled);
    {
      std::lock_guard lock(host_.state_mutex);
      const StateObject& object = host_.state.object;
      if (state_flag(object, "remoteUpdateRequired") || state_flag(object, "updateRequired")) {
        co_return common::make_error(kUpdateRequired);
      }
    }
    set_phase(host_, HostPhase::kConnecting);
    bool kill_switch = false;
    {
      std::lock_guard lock(host_.state_mutex);
      // Copied into a string, because the view points into the state that the mutex guards.
      if (auto access = state_text(host_.state.object, "access")) access_ = std::string(*access);
      kill_switch = host_.state.preferences.kill_switch;
    }

    std::optional<ProvisionedConnection> material;
    pipe::Command stop_command{pipe::Stop{}};
    if (kill_switch) {
      auto status = co_await checked_status(true);
      if (!status) co_return std::move(status).error();
      // Remembered so that a cancelled attempt disarms only protection that it armed itself.
      const bool protected_before = status->protection_active;
      auto cached = stored();
      if (cached) {
        material = std::move(cached).value();
      } else if (protected_before) {
        // With protection already on and nothing usable stored, the attempt ends here without
        // asking the backend.
        co_return std::move(cached).error();
      } else {
        auto fetched = co_await material_from_backend();
        if (!fetched) co_return std::move(fetched).error();
        material = std::move(fetched).value();
      }
      if (!current()) co_return common::make_error(kCancelled);
      const pipe::Command arm{pipe::ArmProtection{}};
      auto armed = co_await send(arm);
      if (!armed) co_return std::move(armed).error();
      // A reply alone is not enough; the service has to report that protection is really active
      // before the start.
      if (!armed->protection_active) co_return common::make_error("protectionUnavailable");
      set_protection(true);
      // The generation may have moved while the arm command was under way.
      if (!current()) {
        if (!protected_before) {
          const pipe::Command disarm{pipe::DisarmProtection{}};
          (void)co_await send(disarm);
          set_protection(false);
        }
        co_return common::make_error(kCancelled);
      }
      stop_command = pipe::Command{pipe::DisconnectProtected{}};
    } else {
      auto fetched = co_await material_from_backend();
      if (!fetched) co_return std::move(fetched).error();
      material = std::move(fetched).value();
      if (!current()) co_return common::make_error(kCancelled);
      auto status = co_await checked_status(false);
      if (!status) co_return std::move(status).error();
      if (status->supports_session_protection) {
        stop_command = pipe::Command{pipe::DisconnectProtected{}};
      }
    }

    pipe::Start start;
    {
      // Read only now, so a change to the lists or the protocol mode made during provisioning
      // still counts.
      std::lock_guard lock(host_.state_mutex);
      const Preferences& preferences = host_.state.preferences;
      start.policy = effective_site_lists(preferences, common::unix_now(host_.clock()));
      start.protocol_mode = std::string(protocol_mode_name(preferences.protocol_mode));
    }
    start.profile = std::move(material->profile);
    // Moved rather than copied, so the key does not linger in the material as well.
    start.private_key = std::move(material->private_key);
    start.routing_policy_version = pipe::kRoutingPolicyVersion;
    start.vless = std::move(material->lease);
    material.reset();
    const pipe::Command start_command{std::move(start)};
    auto reply = co_await send(start_command);
    if (!reply) co_return std::move(reply).error();
    // A refusal arrives inside a delivered reply and needs its own check; "unauthorized", for
    // example, becomes "signInRequired".
    if (reply->error) co_return common::make_error(account::map_api_error(*reply->error));
    // Only the generation counts from here on. The session has been started by now, so a cancelled
    // attempt has to stop it with the command chosen earlier.
    if (host_.generation.load() != request_.generation) {
      (void)co_await send(stop_command);
      co_return common::make_error(kCancelled);
    }
    capture_if_enabled(host_.analytics(), analytics::OperationAccepted{id_});
    track_connection_outcome(host_.analytics(), request_.generation, *reply);
    co_return apply_start_reply(*reply);
  }

  void set_protection(bool active) {
    std::lock_guard lock(host_.state_mutex);
    set_state(host_.state.object, "protectionActive", common::json::Value::make_bool(active));
  }

  common::Status apply_start_reply(const pipe::Reply& reply) {
    std::lock_guard lock(host_.state_mutex);
    HostState& state = host_.state;
    // The result can differ from the reply: a signed-out host keeps its phase while the fields
    // below still follow the service.
    auto phase = service_phase(state.phase, reply.phase, false);
    if (!phase) return std::move(phase).error();
    state.phase = *phase;
    // A session counts as active while it is still connecting, but as connected only once the
    // service says so.
    state.service_session_active = reply.connected || reply.phase == "connecting";
    state.service_connected = reply.connected;
    StateObject& object = state.object;
    if (reply.connected && reply.active_transport) {
      set_state_text(object, "activeTransport", *reply.active_transport);
    } else {
      // A transport named in a "connecting" reply is not shown yet.
      set_state_null(object, "activeTransport");
    }
    if (reply.phase == "connecting" && reply.connecting_stage) {
      set_state_text(object, "connectingStage", *reply.connecting_stage);
    } else {
      set_state_null(object, "connectingStage");
    }
    set_state(object, "protectionActive", common::json::Value::make_bool(reply.protection_active));
    // Set only after an accepted start, so a failed or cancelled attempt does not create the wish.
    state.desired_connected = true;
    set_state_null(object, "error");
    return {};
  }

  Host& host_;
  const ConnectRequest request_;
  const common::Uuid id_ = common::new_uuid_v4();
  std::optional<std::string> access_;
};

}  // namespace

// The attempt lives in this coroutine's frame, which keeps it valid until run has finished.
asio::awaitable<common::Status> connect(Host& host, ConnectRequest request) {
  Attempt attempt(host, request);
  co_return co_await attempt.run();
}

}  // namespace ovrim::host
