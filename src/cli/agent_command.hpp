#pragma once
// What the command-line client asks of the running app: the `AgentCommand` union, the
// `AgentRequest` around it and their compact JSON with fixed key orders ("operation" first; absent
// optional members written as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovrim::cli {

struct RoutingCommand {
  bool enabled = false;
};
struct ProtectionCommand {
  bool enabled = false;
};
struct SitesCommand {
  std::string action;
  std::optional<std::string> url;
  std::optional<bool> enabled;
};
struct AppsCommand {
  std::string action;
  std::string path;
};
struct StatusCommand {};
struct ConnectCommand {};
struct DisconnectCommand {};
struct OperationCommand {
  std::string id;
};
struct FilteringStatusCommand {};
struct FilteringSetCommand {
  bool enabled = false;
};
struct BypassListCommand {};
struct BypassAddCommand {
  std::string pattern;
};
struct BypassRemoveCommand {
  std::string pattern;
};

using AgentCommand =
    std::variant<RoutingCommand, ProtectionCommand, SitesCommand, AppsCommand, StatusCommand,
                 ConnectCommand, DisconnectCommand, OperationCommand, FilteringStatusCommand,
                 FilteringSetCommand, BypassListCommand, BypassAddCommand, BypassRemoveCommand>;

// The variant's "operation" name.
std::string_view operation_name(const AgentCommand& command);

// The five removed filtering and bypass variants, which are never sent.
bool is_legacy(const AgentCommand& command);

struct AgentRequest {
  std::uint32_t version = 3;
  std::string id;
  std::uint64_t wait_seconds = 30;
  AgentCommand command;
};

// {"operation":...,fields...}
std::string serialize_command(const AgentCommand& command);

// {"version":3,"id":...,"waitSeconds":...,"command":{...}}
std::string serialize_request(const AgentRequest& request);

}  // namespace ovrim::cli
