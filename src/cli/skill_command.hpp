#pragma once
// "skill install|status|remove codex|claude": installs, reports or removes the coding-agent skill,
// and never writes or deletes a folder that is not an intact installation of ours.

#include <filesystem>
#include <string_view>

#include "cli/agent_reply.hpp"
#include "cli/skill_store.hpp"
#include "common/result.hpp"

namespace ovrim::cli {

// The answer of one skill command: the status object of the target, or the failure's code word.
// `home` is the profile folder (any failure is "home_unavailable"); `codex_home` the Codex home
// when it is set; `executable` the command-line executable as `find_cli_executable` gives it.
common::Result<common::json::Value> install_skill(
    const common::Result<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& codex_home, std::string_view verb,
    std::string_view target, const common::Result<std::filesystem::path>& executable);

// The reply of "skill" and "cli": success with the verb as typed as its outcome, or the failure.
AgentReply verb_reply(common::Result<common::json::Value> answer, std::string_view verb);

// The Codex home named by CODEX_HOME, when set.
std::optional<std::filesystem::path> codex_home_variable();

}  // namespace ovrim::cli
