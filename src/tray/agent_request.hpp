#pragma once
// The JSON side of the agent pipe as the app reads and writes it: a strict reader of the request
// record and its command (unknown, missing and repeated keys refused, integers only as integers,
// command names compared exactly), and the compact reply text with its fixed key order.

#include <string>
#include <string_view>

#include "cli/agent_command.hpp"
#include "cli/agent_reply.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::tray {

// The code of every reading failure; the detail names what was expected and stays in the process.
inline constexpr std::string_view kInvalidRequest = "invalid_request";

// One frame's bytes: an object with exactly "version", "id", "waitSeconds" and "command" (any
// order), or the array [version, id, waitSeconds, command].
common::Result<cli::AgentRequest> read_request(std::string_view bytes);

// The value at "command": an object tagged by "operation" (anywhere among its members) whose
// other members are the named command's fields, or the array [name, field values...].
common::Result<cli::AgentCommand> read_command(const common::json::Value& value);

// {"schemaVersion":..,"ok":..,"operationId":..,"outcome":..,"state":..,"error":..}: compact,
// every key written, the state's object keys in ascending byte order.
std::string write_reply(const cli::AgentReply& reply);

// The same reply with "operationId" set to a copy of `id`.
cli::AgentReply with_operation_id(cli::AgentReply reply, std::string_view id);

// Whether two commands are the same: the same name and equal fields, an absent optional value
// equal only to an absent one.
bool same_command(const cli::AgentCommand& a, const cli::AgentCommand& b);

}  // namespace ovrim::tray
