#pragma once
// The clean-up mode's steps on this system: the user's data clean-up first, then what the
// command-line client's integration left in the user's profile.

#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "tray/startup.hpp"

namespace ovrim::tray {

// The file that records whether the command-line client was put on the user's PATH, below the
// profile folder.
inline constexpr std::string_view kAgentCliRecord = "AppData/Local/OvrimVPN/agent-cli.json";

// The user's profile folder. On the Linux stand-in it is the user's folder below the machine root
// (the one that holds "AppData").
common::Result<std::filesystem::path> profile_folder();

// The command-line client beside the running program (whether it exists is not looked at).
// Failure: "cli_unavailable".
common::Result<std::filesystem::path> find_cli_executable();

// The steps of the clean-up mode, `cleanup` being the user's data clean-up.
CleanupSteps system_cleanup_steps(std::function<int()> cleanup);

}  // namespace ovrim::tray
