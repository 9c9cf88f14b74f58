#pragma once
// The executor behind every command except help and diagnostics: it recognises the command by its
// words and builds an agent command, runs a local executor, or answers "invalid_arguments".

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_reply.hpp"
#include "cli/command_line.hpp"
#include "cli/send_command.hpp"

namespace ovrim::cli {

// The executors that do not go through the app. One left empty answers "unavailable".
struct LocalCommands {
  std::function<asio::awaitable<AgentReply>(std::uint64_t seconds)> usage;
  std::function<asio::awaitable<AgentReply>(const common::IpAddress& expected)> egress;
  std::function<AgentReply(std::string_view verb, std::string_view target)> skill;
  std::function<AgentReply(std::string_view verb)> cli;
  // The process's working folder as text; nothing when it cannot be read.
  std::function<std::optional<std::string>()> working_folder;
};

struct DispatchContext {
  SendContext send;
  LocalCommands local;
};

// The agent command a command line's words stand for, when they stand for one. `working_folder`
// serves "apps add|remove".
std::optional<AgentCommand> agent_command_for(
    const std::vector<std::string>& words,
    const std::function<std::optional<std::string>()>& working_folder);

asio::awaitable<AgentReply> execute_command(const DispatchContext& context, const CliArgs& args);

// Joins `path` onto the working folder `base` by the Windows rules: a relative path is taken from
// the folder, a path with a drive letter or a UNC path replaces it, and a path that starts with a
// backslash keeps only the folder's drive (or UNC server).
std::string windows_path_join(std::string_view base, std::string_view path);

// The build's capabilities document.
common::json::Value capabilities_report();

// Status with the five doctor checks added to its state.
AgentReply add_doctor_checks(AgentReply status);

}  // namespace ovrim::cli
