/*
 * Wires the real pipes, timing, installers and console into a `RunContext` and drives one command
 * line through it. `cli_main` decodes the arguments, starts a thread pool and blocks until
 * `run_cli` has finished on it. `run_cli` picks the route, and for anything but help and
 * diagnostics turns the reply into an exit status and an envelope. Its `end_at_once` flag then
 * decides whether the process exits on the spot or joins the pool first.
 */
#include "cli/run_cli.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "cli/cli_installer.hpp"
#include "cli/diagnostics_command.hpp"
#include "cli/skill_command.hpp"
#include "cli/tunnel_checks.hpp"
#include "platform/command_line.hpp"
#include "platform/console_output.hpp"
#include "platform/product_folders.hpp"
#include "platform/standard_streams.hpp"

namespace ovrim::cli {

namespace {

// Blocking work (the diagnostics collection, the shell) runs here, never on the runtime's workers.
asio::thread_pool& blocking_pool() {
  // Built on first use, so commands that need no blocking work never start these two threads.
  static asio::thread_pool pool(2);
  return pool;
}

std::optional<std::string> working_folder_text() {
  // The error_code form does not throw for a folder that was deleted or cannot be read; the caller
  // gets nullopt.
  std::error_code ec;
  const auto folder = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return platform::path_text(folder);
}

const TunnelChecks& program_tunnel_checks() {
  // Built once and kept for the life of the process, so the usage and egress tasks can hold
  // references to it across suspensions.
  static const TunnelChecks checks = [] {
    TunnelChecks c;
    c.service = &service_pipe();
    c.timing = &pipe::runtime_timing();
    c.fetch_trace_page = [] {
      return fetch_trace_body(std::string(kTracePageUrl), platform::http::ClientOptions{});
    };
    c.blocking = blocking_pool().get_executor();
    return c;
  }();
  return checks;
}

RunContext program_context() {
  // Static, so it is still alive when the returned context calls it after this function has ended.
  static auto write_flag = [] { return write_restore_flag_file(); };
  SendContext send{agent_pipe_port(), service_pipe(), pipe::runtime_timing(), write_flag};
  LocalCommands local;
  local.working_folder = working_folder_text;
  local.skill = [](std::string_view verb, std::string_view target) {
    return verb_reply(install_skill(platform::profile_folder(), codex_home_variable(), verb, target,
                                    find_cli_executable()),
                      verb);
  };
  local.cli = [](std::string_view verb) {
    const CliInstallSetup setup{platform::profile_folder, find_cli_executable, codex_home_variable};
    return verb_reply(install_cli(setup, verb), verb);
  };
  local.usage = [](std::uint64_t seconds) { return run_usage(program_tunnel_checks(), seconds); };
  local.egress = [](const common::IpAddress& expected) {
    return run_egress(program_tunnel_checks(), expected);
  };
  RunContext context{DispatchContext{send, std::move(local)},
                     [](std::string_view text) {
                       platform::write_console_text(platform::StandardStream::kOutput, text);
                     },
                     [](std::vector<std::string> arguments) -> asio::awaitable<int> {
                       // Also static: it is made at the first diagnostics run and outlives every
                       // suspension of the coroutine.
                       static const DiagnosticsSetup setup =
                           program_diagnostics_setup(blocking_pool().get_executor());
                       co_return co_await run_diagnostics_command(setup, std::move(arguments));
                     }};
  return context;
}

}  // namespace

std::string render_result(const AgentReply& reply, bool json) {
  // Only the JSON form needs a newline added; the text form already ends with one.
  if (json) return write_envelope(reply) + '\n';
  return write_text(reply);
}

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the task ends. `cli_main` does so by waiting on the future.
asio::awaitable<RunOutcome> run_cli(const RunContext& context,
                                    const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed = parse_command_line(arguments);
  if (parsed.route == Route::kHelp) {
    context.write_output(help_text());
    co_return RunOutcome{0, false};
  }
  if (parsed.route == Route::kDiagnostics) {
    const int status = co_await context.diagnostics(std::move(parsed.rest));
    // A failed diagnostics run ends the process at once; a successful one ends normally.
    co_return RunOutcome{status, status != 0};
  }
  AgentReply reply;
  // A refused line goes straight to a failure reply and never reaches the dispatcher.
  if (parsed.route == Route::kRefused) {
    reply = failure_result(parsed.refusal, common::json::Value());
  } else {
    reply = co_await execute_command(context.dispatch, parsed.args);
  }
  const int status = exit_status(reply);
  context.write_output(render_result(reply, parsed.json_output));
  co_return RunOutcome{status, true};
}

int cli_main(int argc, char** argv) {
  platform::prepare_standard_streams();
  auto arguments = platform::program_arguments(argc, argv);
  if (!arguments) {
    // An argument that is not Unicode text is outside the grammar: refused, nothing runs.
    platform::write_console_text(platform::StandardStream::kOutput,
                                 write_text(failure_result("invalid_arguments", {})));
    // The same status a refused command line gets. The reply is in text form because no option,
    // --json included, could be read.
    return 2;
  }
  std::optional<asio::thread_pool> runtime;
  try {
    // `hardware_concurrency` may return 0 when the count is unknown; the pool then gets one
    // thread.
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception&) {
    platform::write_console_text(platform::StandardStream::kError, "Failed building the Runtime\n");
    return 1;
  }
  const RunContext context = program_context();
  RunOutcome outcome;
  try {
    // `get` rethrows whatever the task threw, which becomes status 1 with no envelope.
    outcome = asio::co_spawn(*runtime, run_cli(context, *arguments), asio::use_future).get();
  } catch (const std::exception&) {
    outcome = RunOutcome{1, true};
  }
  // Commands end the process right after their output, whatever tasks are still on the runtime.
  if (outcome.end_at_once) std::_Exit(outcome.status);
  // Reached after help or a successful diagnostics run; waits for work still on the pool.
  runtime->join();
  return outcome.status;
}

}  // namespace ovrim::cli
