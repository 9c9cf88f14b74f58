#include "service/policy_command.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/wipe.hpp"
#include "connection/rules/rule_sets.hpp"
#include "service/blocking_work.hpp"
#include "service/connection_commands.hpp"
#include "service/controller_client.hpp"
#include "service/ownership.hpp"

namespace ovrim::service {

namespace {

namespace http = platform::http;

constexpr std::string_view kAppsPath = "/apps";

// What the exchange with the controller needs once the locks are gone. The handler and the try
// running on the blocking pool share it; the secret is wiped when the last of them lets go.
struct AppsTarget {
  common::SecretString secret;
  std::uint16_t port = 0;
  std::string digest;  // the expected one
};

using SharedTarget = std::shared_ptr<const AppsTarget>;

// Under the state lock: may `requester` change the policy of the running connection of
// `device`? `active` is the caller's session state, asked before the lock was taken.
common::Status check_policy_target(const common::Uuid& device, const Requester& requester,
                                   const ServiceState& state, bool active, bool update_gated) {
  if (!is_session_owner(requester, state.session_owner) || !active) {
    return common::make_error("permissionDenied", "policy refused for this caller");
  }
  const auto& status = state.status;
  if (!status.connected || status.device_id != device) {
    return common::make_error("busy", "no connection of this device");
  }
  if (update_gated) {
    return common::make_error("busy", "an update holds the installation");
  }
  if (!state.engine_session) return common::make_error("busy", "no engine session");
  return {};
}

// The checks, under the state lock and with the caller's session and the update gate asked
// before it (both may wait on the system). The caller holds the engine-session lock.
common::Status check_policy(const pipe::Policy& command, const Requester& requester,
                            ServiceState& state, const CommandContext& context) {
  const bool active = session_active(context, requester.session);
  const bool gated =
      context.check_update_gate && context.check_update_gate(*state.update).has_value();
  std::lock_guard lock(state.state_lock);
  return check_policy_target(command.device_id, requester, state, active, gated);
}

// The rule files, the expected digest and a copy of the controller's secret and port. Blocking
// (file work), so it runs on the blocking pool; it takes no state lock, and the caller holds the
// engine-session lock, which keeps `session` the running one, for as long as this runs.
common::Result<SharedTarget> prepare_apps_target(const pipe::Policy& command,
                                                 EngineSession& session) {
  const pipe::RoutingPolicy policy = command.policy;
  if (auto written = session.write_rule_files(policy); !written) {
    return std::move(written).error();
  }
  auto digest = connection::apps_rule_digest(policy);
  if (!digest) return std::move(digest).error();
  auto access = session.controller_access();
  auto target = std::make_shared<AppsTarget>();
  target->secret = std::move(access.secret);
  target->port = access.port;
  target->digest = std::move(*digest);
  return SharedTarget(std::move(target));
}

// Whether one answer of "/apps" reports `expected`: a status from 200 to 299 and a body that
// reads in full and is a JSON object whose "digest" is that very text.
bool reports_digest(const http::HttpResult<http::HttpResponse>& answer, std::string_view expected) {
  if (!answer) return false;
  if (answer->head.status < 200 || answer->head.status > 299) return false;
  const auto document = common::json::parse(common::as_text(answer->body));
  if (!document || !document->is_object()) return false;
  const auto* digest = document->find("digest");
  return digest != nullptr && digest->is_string() && digest->as_string() == expected;
}

// One try: GET "/apps" with the bearer secret. Blocking.
bool try_apps_digest(const http::HttpClient& client, const AppsTarget& target) {
  ControllerRequest request;
  request.path = kAppsPath;
  request.port = target.port;
  request.secret = target.secret.view();
  request.max_body_bytes = kMaxAppsBodyBytes;
  return reports_digest(send_to_controller(client, request), target.digest);
}

// Asks until the core reports the expected digest: true then; false after the last failed try,
// or when the handler is abandoned during a pause.
asio::awaitable<bool> await_apps_digest(http::HttpClient client, SharedTarget target,
                                        const CommandContext& context) {
  for (int tries = 1;; ++tries) {
    auto one_try = [client, target] { return try_apps_digest(client, *target); };
    const bool matched = co_await run_blocking(context.blocking, std::move(one_try));
    if (matched) co_return true;
    if (tries == kAppsDigestTries) co_return false;
    Timers& timers = *context.timers;
    const bool slept = co_await sleep_until(timers, timers.now() + kAppsDigestPause);
    if (!slept) co_return false;
  }
}

}  // namespace

asio::awaitable<DispatchResult> handle_policy(pipe::Policy command, Requester requester,
                                              std::shared_ptr<ServiceState> state,
                                              Context context) {
  if (command.routing_policy_version != pipe::kRoutingPolicyVersion) {
    co_return common::make_error("unsupportedRoutingPolicy", "routing policy version");
  }
  auto engine_guard = co_await state->engine_lock.lock();
  if (!engine_guard) co_return common::make_error("serviceUnavailable", "abandoned");
  if (auto checked = check_policy(command, requester, *state, *context); !checked) {
    co_return std::move(checked).error();
  }
  // The file work runs whole on the blocking pool and owns the engine-session lock, so the
  // session it works on stays guarded even if this handler is abandoned meanwhile. The lock is
  // released when it ends.
  auto locked_section = [engine = std::move(*engine_guard), command,
                         session =
                             state->engine_session]() mutable -> common::Result<SharedTarget> {
    auto prepared = prepare_apps_target(command, *session);
    engine.unlock();
    return prepared;
  };
  auto target = co_await run_blocking(context->blocking, std::move(locked_section));
  if (!target) co_return std::move(target).error();

  auto build_client = [] { return make_controller_client(kAppsTryTimeout); };
  auto client = co_await run_blocking(context->blocking, std::move(build_client));
  if (!client) co_return common::make_error("serviceUnavailable", "controller client");
  const bool applied =
      co_await await_apps_digest(std::move(client).value(), std::move(*target), *context);
  if (!applied) co_return common::make_error("serviceUnavailable", "apps digest not reported");

  {
    std::lock_guard lock(state->state_lock);
    auto& status = state->status;
    if (!status.connected || status.device_id != command.device_id) {
      co_return common::make_error("busy", "connection changed during the exchange");
    }
    status.policy = std::move(command.policy);
  }
  co_return handle_status(*state);
}

void install_policy_handlers(HandlerTable& table, Context context) {
  table.set(pipe::CommandVariant::kPolicy,
            [context](pipe::Command command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
              co_return co_await handle_policy(std::get<pipe::Policy>(std::move(command.value)),
                                               std::move(requester), std::move(state), context);
            });
}

}  // namespace ovrim::service
