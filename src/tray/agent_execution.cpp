/*
 * Runs one agent command against the host: it reads the state, checks whether the command may go
 * ahead, sends at most one changing request and judges the state that comes back.
 * execute_agent_command passes the state to plan, which answers at once or yields a request, and
 * then hands the new state to settle for a connection change or to decide for the rest. Host
 * states go through agent_status_snapshot first, so checks and replies see the listed members
 * only. The connection checks also need the service's view under "network", which the host
 * function built by agent_host_status puts there.
 */
#include "tray/agent_execution.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace ovrim::tray {

namespace json = common::json;
using cli::AgentReply;
using cli::failure_result;
using cli::json_object;
using cli::json_text;

namespace {

// The members a reply may carry; others, such as the host's "username", are dropped. The checks in
// this file read the copied state too, so a member they look at has to be listed here, or it would
// count as missing. The array's size must match the list, since a shorter list would leave empty
// keys at the end.
constexpr std::array<std::string_view, 26> kCopiedKeys{"phase",
                                                       "appVersion",
                                                       "platform",
                                                       "busy",
                                                       "error",
                                                       "access",
                                                       "setupComplete",
                                                       "helperInstalled",
                                                       "updateRequired",
                                                       "remoteUpdateRequired",
                                                       "desiredConnected",
                                                       "autoConnect",
                                                       "killSwitch",
                                                       "protectionActive",
                                                       "countryRouting",
                                                       "sites",
                                                       "hosts",
                                                       "sitePreferences",
                                                       "siteFinding",
                                                       "apps",
                                                       "appliedCountryRouting",
                                                       "countryRanges",
                                                       "routingPending",
                                                       "deviceID",
                                                       "connectedSince",
                                                       "network"};

// Null for a missing member and for a value that is no object, so lookups can be chained without
// checks. The pointer refers into `object` and must not be used once that is moved or changed.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// These compare strictly: a missing member, a null or the text "true" is neither true nor false,
// so `!is_true(x)` also holds where is_false(x) does not.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }
bool is_false(const json::Value* v) { return v != nullptr && v->is_bool() && !v->as_bool(); }
bool is_bool_equal(const json::Value* v, bool want) { return want ? is_true(v) : is_false(v); }
bool is_text(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

const json::Value* network_member(const json::Value& state, std::string_view key) {
  const json::Value* network = member(state, "network");
  return network == nullptr ? nullptr : member(*network, key);
}

// Compares the sorted written form, so the order of members in an object makes no difference.
bool same_value(const json::Value& a, const json::Value& b) {
  std::string ta;
  std::string tb;
  json::StringWriter wa(ta);
  json::StringWriter wb(tb);
  json::write_value_sorted(wa, a);
  json::write_value_sorted(wb, b);
  return ta == tb;
}

// "loading" or busy: every command but "status" has to wait or give up.
bool host_occupied(const json::Value& state) {
  return is_text(member(state, "phase"), "loading") || is_true(member(state, "busy"));
}

json::Value copy_of(const json::Value& v) { return v; }

json::Value request_of(std::string_view operation) {
  return json_object({{"operation", json_text(operation)}});
}

json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json_text(*text) : json::Value();
}

// The outcome of a failing state read, or the new state.
using StateRead = std::variant<json::Value, AgentReply>;

}  // namespace

// Named rather than anonymous: a public coroutine holds it in its frame.
namespace agent_execution_detail {

// Either `reply` is set and ends the command, or `request` is to be sent; `request` stays null
// when `reply` is set.
struct Planned {
  std::optional<AgentReply> reply;  // decided before any host request
  json::Value request;
};

}  // namespace agent_execution_detail

namespace {

using agent_execution_detail::Planned;

// Checks the command against the state and builds its request, without touching the host. The
// state is only read, since the caller needs it again if the host refuses the request.
Planned plan(const cli::AgentCommand& command, const json::Value& state) {
  Planned p;
  auto fail = [&](std::string_view code) {
    p.reply = failure_result(code, copy_of(state));
    return p;
  };
  if (const auto* c = std::get_if<cli::RoutingCommand>(&command)) {
    p.request = json_object({{"operation", json_text("countryRouting")},
                             {"countryRouting", json::Value::make_bool(c->enabled)}});
  } else if (const auto* c = std::get_if<cli::ProtectionCommand>(&command)) {
    const json::Value* kill = member(state, "killSwitch");
    if (kill == nullptr || !kill->is_bool()) return fail("unsupported_command");
    p.request = json_object(
        {{"operation", json_text("settings")}, {"killSwitch", json::Value::make_bool(c->enabled)}});
  } else if (const auto* c = std::get_if<cli::SitesCommand>(&command)) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kActions{{
        {"add", "siteAdd"},
        {"open", "siteOpen"},
        {"check", "siteCheck"},
        {"remove", "siteRemove"},
        {"managed", "siteManaged"},
    }};
    std::string_view operation;
    for (const auto& [action, name] : kActions) {
      if (c->action == action) operation = name;
    }
    if (operation.empty()) return fail("invalid_arguments");
    // Absent arguments are sent as null, not left out: "managed" alone gives "siteURL":null and
    // "enabled":null.
    p.request = json_object(
        {{"operation", json_text(operation)},
         {"siteURL", optional_text_value(c->url)},
         {"enabled", c->enabled ? json::Value::make_bool(*c->enabled) : json::Value()}});
  } else if (const auto* c = std::get_if<cli::AppsCommand>(&command)) {
    if (c->action != "add" && c->action != "remove") return fail("invalid_arguments");
    p.request = json_object({{"operation", json_text(c->action == "add" ? "appAdd" : "appRemove")},
                             {"appPath", json_text(c->path)}});
  } else if (std::holds_alternative<cli::ConnectCommand>(command)) {
    // This comes before the preconditions, so a working connection is reported as unchanged even
    // if an update is due. A verified connection that is not wished for goes on to the request.
    if (connection_verified(state) && is_true(member(state, "desiredConnected"))) {
      p.reply = cli::success_result("unchanged", copy_of(state));
      return p;
    }
    // The order picks the word when several apply: a signed-out host that also lacks its setup
    // gets login_required.
    if (is_text(member(state, "phase"), "signedOut")) return fail("login_required");
    if (is_true(member(state, "updateRequired")) ||
        is_true(member(state, "remoteUpdateRequired"))) {
      return fail("update_required");
    }
    if (!is_true(member(state, "setupComplete"))) return fail("setup_required");
    p.request = request_of("connect");
  } else if (std::holds_alternative<cli::DisconnectCommand>(command)) {
    p.request = request_of("disconnect");
  } else if (std::holds_alternative<cli::OperationCommand>(command)) {
    return fail("invalid_arguments");
  } else {
    return fail("unsupported_command");
  }
  return p;
}

// The decision after the host request for the commands that need no settle wait.
AgentReply decide(const cli::AgentCommand& command, json::Value state2) {
  if (const auto* c = std::get_if<cli::RoutingCommand>(&command)) {
    // appliedCountryRouting counts only while the connection is verified: wished true and applied
    // false is state_changed then, but "saved" without a connection.
    const bool verified = connection_verified(state2);
    const bool holds =
        is_bool_equal(member(state2, "countryRouting"), c->enabled) &&
        !is_true(member(state2, "routingPending")) &&
        (!verified || is_bool_equal(member(state2, "appliedCountryRouting"), c->enabled));
    if (!holds) return failure_result("state_changed", std::move(state2));
    return cli::success_result(verified ? "applied" : "saved", std::move(state2));
  }
  if (const auto* c = std::get_if<cli::ProtectionCommand>(&command)) {
    if (is_bool_equal(member(state2, "killSwitch"), c->enabled)) {
      return cli::success_result("saved", std::move(state2));
    }
    return failure_result("not_verified", std::move(state2));
  }
  // Site and app commands end here: an answer without an error text is enough, and no member is
  // compared.
  return cli::success_result("applied", std::move(state2));
}

// The two directions are not opposites: a service that is not available counts as neither up nor
// down, so a lost service is never taken for a finished disconnect.
bool settled(const json::Value& state, bool want) {
  if (want) return connection_verified(state);
  const json::Value* error = network_member(state, "error");
  const json::Value* phase = network_member(state, "phase");
  return is_true(network_member(state, "available")) &&
         is_false(network_member(state, "connected")) && (error == nullptr || error->is_null()) &&
         (is_text(phase, "disconnected") || is_text(phase, "idle"));
}

// A text under "error" of the host state ends the command with the agent's word for it.
std::optional<AgentReply> host_error_reply(json::Value& state) {
  const json::Value* error = member(state, "error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  // Copied first, because the mapped word may be a view into the state that is moved next.
  const std::string code(map_host_error(error->as_string()));
  return failure_result(code, std::move(state));
}

// Checks the state the request gave before it pauses, so a change that is already done costs no
// wait. The order decides the ending: success first, then a wish that was turned around, then the
// service's error, then the time limit. As the limit is tested after each read, the state read at
// exactly 60 s, after 240 pauses, can still succeed. `host` and `timing` must live until the
// coroutine ends.
asio::awaitable<AgentReply> settle(bool want, json::Value state2, const AgentHost& host,
                                   pipe::ClientTiming& timing) {
  const auto deadline = timing.now() + kSettleWait;
  for (;;) {
    const bool desired = is_bool_equal(member(state2, "desiredConnected"), want);
    if (settled(state2, want) && desired)
      co_return cli::success_result("applied", std::move(state2));
    if (!desired) co_return failure_result("state_changed", std::move(state2));
    if (const json::Value* error = network_member(state2, "error");
        error != nullptr && error->is_string()) {
      const std::string code(error->as_string());
      co_return failure_result(code, std::move(state2));
    }
    if (timing.now() >= deadline) co_return failure_result("not_verified", std::move(state2));
    co_await timing.pause(kAgentPollInterval);
    auto read = co_await agent_status(host);
    if (auto* failed = std::get_if<AgentReply>(&read)) co_return std::move(*failed);
    state2 = std::move(std::get<json::Value>(read));
    // Tested before the loop's own checks, so a host error wins even over a state that looks
    // settled; the caller has done the same for the first state.
    if (auto reply = host_error_reply(state2)) co_return std::move(*reply);
  }
}

// `parts` is taken by value so that the callbacks live in this frame across the waits, even if the
// host function is destroyed meanwhile.
asio::awaitable<common::Result<json::Value>> host_status_call(AgentHostParts parts,
                                                              json::Value request) {
  const bool is_status = is_text(member(request, "operation"), "status");
  auto answer = co_await parts.handle_host_request(std::move(request));
  if (!answer) co_return answer;
  // Runs before "network" is replaced, so the renderer gets the host's own answer; status reads
  // are not rendered.
  if (!is_status && parts.render_state) parts.render_state(*answer);
  json::Value network = co_await parts.service_status();
  if (answer->is_object()) cli::set_member(*answer, "network", std::move(network));
  co_return answer;
}

}  // namespace

json::Value agent_status_snapshot(const json::Value& host_state) {
  json::Value snapshot = json_object({});
  if (host_state.is_object()) {
    for (std::string_view key : kCopiedKeys) {
      if (const json::Value* v = host_state.find(key)) cli::set_member(snapshot, key, *v);
    }
  }
  cli::set_member(snapshot, "appRunning", json::Value::make_bool(true));
  return snapshot;
}

// Text is required for the host's device ID, so two null IDs do not count as a match.
bool connection_verified(const json::Value& state) {
  const json::Value* device = member(state, "deviceID");
  const json::Value* network_device = network_member(state, "deviceID");
  return is_true(network_member(state, "connected")) &&
         is_true(network_member(state, "available")) && device != nullptr && device->is_string() &&
         network_device != nullptr && same_value(*network_device, *device);
}

// An unmapped word is returned as a view of the argument, which must outlive the result.
std::string_view map_host_error(std::string_view code) {
  if (code == "stateChanged") return "state_changed";
  if (code == "approvalRequired") return "setup_required";
  if (code == "signInRequired") return "login_required";
  return code;
}

asio::awaitable<std::variant<json::Value, AgentReply>> agent_status(const AgentHost& host) {
  auto answer = co_await host(request_of("status"));
  if (!answer) co_return failure_result(answer.code(), json::Value());
  co_return agent_status_snapshot(*answer);
}

asio::awaitable<AgentReply> execute_agent_command(const cli::AgentCommand& command,
                                                  const AgentHost& host,
                                                  pipe::ClientTiming& timing) {
  auto read = co_await agent_status(host);
  if (auto* failed = std::get_if<AgentReply>(&read)) co_return std::move(*failed);
  json::Value state = std::move(std::get<json::Value>(read));
  if (std::holds_alternative<cli::StatusCommand>(command)) {
    co_return cli::success_result("observed", std::move(state));
  }
  const bool connect = std::holds_alternative<cli::ConnectCommand>(command);
  // Only "connect" waits: 60 polls of 250 ms make 15 s, and with the first read the state is read
  // up to 61 times.
  for (int polls = 0; connect && host_occupied(state) && polls < kMaxBusyPolls; ++polls) {
    co_await timing.pause(kAgentPollInterval);
    read = co_await agent_status(host);
    if (auto* failed = std::get_if<AgentReply>(&read)) co_return std::move(*failed);
    state = std::move(std::get<json::Value>(read));
  }
  if (host_occupied(state)) co_return failure_result("busy", std::move(state));
  Planned planned = plan(command, state);
  if (planned.reply) co_return std::move(*planned.reply);
  auto answer = co_await host(std::move(planned.request));
  // The request gave no new state, so the reply carries the one read before it. The code is passed
  // on unmapped, unlike an error text inside a state.
  if (!answer) co_return failure_result(answer.code(), std::move(state));
  json::Value state2 = agent_status_snapshot(*answer);
  if (auto reply = host_error_reply(state2)) co_return std::move(*reply);
  if (connect || std::holds_alternative<cli::DisconnectCommand>(command)) {
    co_return co_await settle(connect, std::move(state2), host, timing);
  }
  co_return decide(command, std::move(state2));
}

AgentReply operation_pending_reply(std::string_view operation_id) {
  AgentReply reply = failure_result("operation_pending", json::Value());
  // Replaces the outcome failure_result set, while `ok` stays false.
  reply.outcome = "pending";
  reply.operation_id = std::string(operation_id);
  return reply;
}

AgentHost agent_host_status(AgentHostParts parts) {
  return [parts = std::move(parts)](json::Value request) {
    return host_status_call(parts, std::move(request));
  };
}

}  // namespace ovrim::tray
