#pragma once
// The program's one top-level task: route the command line, write the help, hand "diagnostics" on,
// or run the command and write its result envelope; and the program entry around it.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.hpp"

namespace ovrim::cli {

struct RunOutcome {
  int status = 0;
  // False for the help and the diagnostics command, which end the program normally.
  bool end_at_once = true;
};

struct RunContext {
  DispatchContext dispatch;
  // Writes to standard output.
  std::function<void(std::string_view)> write_output;
  // The diagnostics command with the arguments after its word; its own exit status.
  std::function<asio::awaitable<int>(std::vector<std::string>)> diagnostics;
};

// The envelope of `reply` as written to standard output: one JSON line, or the text form.
std::string render_result(const AgentReply& reply, bool json);

asio::awaitable<RunOutcome> run_cli(const RunContext& context,
                                    const std::vector<std::string>& arguments);

// The program entry: builds the runtime, runs `run_cli` on the process's arguments and ends the
// process with its status.
int cli_main(int argc, char** argv);

}  // namespace ovrim::cli
