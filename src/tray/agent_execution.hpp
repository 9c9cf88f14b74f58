#pragma once
// What one agent command does: the agent's view of the host state, the preconditions of each
// command, the host request it sends, the wait until its effect shows in the state, and the
// reply. Waiting is by 250 ms pauses between full state reads on an injected clock: at most 15 s
// for a busy host before "connect", at most 60 s for a connection change to settle.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <variant>

#include "cli/agent_command.hpp"
#include "cli/agent_reply.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "pipe/client_timing.hpp"

namespace ovrim::tray {

inline constexpr std::chrono::milliseconds kAgentPollInterval{250};
inline constexpr int kMaxBusyPolls = 60;
inline constexpr std::chrono::seconds kSettleWait{60};

// Takes a host request {"operation": name, arguments...} and yields the host state after it (with
// the service's view under "network") or the host's error word.
using AgentHost =
    std::function<asio::awaitable<common::Result<common::json::Value>>(common::json::Value)>;

// The agent state object: the listed members of a host state (absent ones left out) plus
// "appRunning": true; only "appRunning" for a value that is not an object.
common::json::Value agent_status_snapshot(const common::json::Value& host_state);

// The service reports the device connected, and it is the device the host state names.
bool connection_verified(const common::json::Value& state);

// "stateChanged", "approvalRequired" and "signInRequired" in the agent's words; others unchanged.
std::string_view map_host_error(std::string_view code);

// The state object, or the failed reply of a host that could not answer.
asio::awaitable<std::variant<common::json::Value, cli::AgentReply>> agent_status(
    const AgentHost& host);

// Runs one command to its end. The reply never carries an operation id.
asio::awaitable<cli::AgentReply> execute_agent_command(const cli::AgentCommand& command,
                                                       const AgentHost& host,
                                                       pipe::ClientTiming& timing);

// The reply for a command that is still running: outcome "pending", "operation_pending".
cli::AgentReply operation_pending_reply(std::string_view operation_id);

// The host function the endpoint uses: the host request, the state rendered after a change, and
// the service's status stored under "network".
struct AgentHostParts {
  AgentHost handle_host_request;
  std::function<void(const common::json::Value&)> render_state;  // may be empty
  std::function<asio::awaitable<common::json::Value>()> service_status;
};
AgentHost agent_host_status(AgentHostParts parts);

}  // namespace ovrim::tray
