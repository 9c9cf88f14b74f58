#pragma once
// "cli install|remove": puts the folder of `ovrim` on the current user's search path or takes it
// off again. It remembers the entry it appended so that it never removes one it did not add,
// tells running programs that the environment changed, and leaves a state file for the app.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::cli {

inline constexpr std::uint64_t kMaxRegistryTextBytes = 131072;
inline constexpr std::string_view kEnvironmentKey = "Environment";
inline constexpr std::string_view kUserPathValue = "Path";
inline constexpr std::string_view kAgentKey = "Software\\OvrimVPN\\Agent";
inline constexpr std::string_view kPathEntryValue = "PathEntry";
inline constexpr std::string_view kCliStateFile = "AppData/Local/OvrimVPN/agent-cli.json";

// A string value of the user's hive as UTF-8 (unpaired surrogates replaced, trailing NULs
// dropped); the empty text when it does not exist; "storage_unavailable" when it cannot be read
// or is longer than 131072 bytes.
common::Result<std::string> read_user_registry_text(std::string_view subkey, std::string_view name);
// Sets a value of the user's hive as REG_EXPAND_SZ; "storage_unavailable" on failure.
common::Status write_user_registry_text(std::string_view subkey, std::string_view name,
                                        std::string_view text);

// Whether a ";"-separated piece, white space and then double quotes trimmed at both ends, names
// `entry` (ASCII letters compared without regard to case, all else exactly).
bool path_piece_matches(std::string_view piece, std::string_view entry);
bool path_list_contains(std::string_view path, std::string_view entry);
// The pieces that do not name `entry`, unchanged and in order (empty pieces included).
std::vector<std::string_view> path_list_without(std::string_view path, std::string_view entry);

struct CliInstallSetup {
  std::function<common::Result<std::filesystem::path>()> profile_folder;
  std::function<common::Result<std::filesystem::path>()> executable;
  std::function<std::optional<std::filesystem::path>()> codex_home;
};

// The integration as it stands: {"cliInstalled","executable","skills"} with both skills, codex
// first; "home_unavailable", "cli_unavailable" or a skill's failure otherwise. Changes nothing.
common::Result<common::json::Value> integration_view(const CliInstallSetup& setup);

// Puts the command line on the user's search path or takes it off, then answers the integration
// view; or a code word.
common::Result<common::json::Value> install_cli(const CliInstallSetup& setup,
                                                std::string_view action);

}  // namespace ovrim::cli
