#pragma once
// The agents tab's command: reads the state of the command-line integration (the command line on
// the user's search path, the coding-agent skills) and installs or removes each piece through the
// command-line client's installation code. Also the start-up refresh that puts the command line
// back on the search path for the program's current folder when the user wants it there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tray/dispatcher.hpp"

namespace ovrim::features {

inline constexpr std::string_view kHomeUnavailable = "home_unavailable";
// The state file holds a few bytes; anything longer is not one the installer wrote.
inline constexpr std::uint64_t kMaxCliStateBytes = 65536;

struct AgentIntegrationDeps {
  std::function<common::Result<std::filesystem::path>()> profile_folder;
  std::function<common::Result<std::filesystem::path>()> executable;
  std::function<std::optional<std::filesystem::path>()> codex_home;
};

// The user's profile folder, the command-line client beside the running program and CODEX_HOME.
AgentIntegrationDeps program_agent_integration();

// Whether {target, operation} names a change: "cli", "codex" or "claude" with "install" or
// "remove".
bool is_integration_change(std::string_view target, std::string_view operation);

// The integration view, or "home_unavailable" or the installation code's error.
common::Result<common::json::Value> integration_status(const AgentIntegrationDeps& deps);

// Carries out a change (see is_integration_change) and answers the fresh integration view.
common::Result<common::json::Value> change_integration(const AgentIntegrationDeps& deps,
                                                       std::string_view target,
                                                       std::string_view operation);

// What the state file "agent-cli.json" under `profile` asks of the start-up refresh: install when
// it is absent or says {"enabled": true}; leave the search path alone otherwise.
bool cli_refresh_wanted(const std::filesystem::path& profile);

// The start-up refresh; any failure leaves the search path as it is.
void refresh_cli_at_startup(const AgentIntegrationDeps& deps);

// Runs the start-up refresh once on a thread of its own.
void start_cli_refresh(AgentIntegrationDeps deps);

// Answers "agent_integration": `run_blocking` runs a task off the event-loop thread.
void register_agent_integration(tray::DispatcherDeps& dispatcher, AgentIntegrationDeps deps,
                                std::function<void(std::function<void()>)> run_blocking);

}  // namespace ovrim::features
