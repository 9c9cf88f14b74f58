/*
 * Runs `run_cli` in-process with captured output, a scripted app and a stub for diagnostics. `run`
 * builds a new context for each command line and returns all that was observed. The tests compare
 * the exact output, the exit status, the way the process would end and how often the app was
 * contacted.
 */
#include "cli/run_cli.hpp"

#include <gtest/gtest.h>

#include "cli/testing/cli_fixtures.hpp"

namespace ovrim::cli {
namespace {

struct CliRun {
  RunOutcome outcome;
  std::string output;
  std::vector<std::string> diagnostics_arguments;
  int attempts = 0;
};

CliRun run(std::vector<std::string> arguments) {
  testing::SendFixture f;
  // One scripted answer is enough, since no case here contacts the app more than once.
  f.agent.answers = {testing::answered(success_result("connected", common::json::Value()))};
  CliRun result;
  // The local commands are left empty, so a case must not route to one. The callbacks write into
  // `result`, which outlives the task because `run_task` returns first.
  RunContext context{DispatchContext{f.context(), {}},
                     [&result](std::string_view text) { result.output.append(text); },
                     [&result](std::vector<std::string> rest) -> asio::awaitable<int> {
                       result.diagnostics_arguments = std::move(rest);
                       co_return 0;
                     }};
  result.outcome = testing::run_task(run_cli(context, arguments));
  // Zero attempts proves that a line was refused before the app was contacted.
  result.attempts = f.agent.attempts;
  return result;
}

constexpr std::string_view kRefusedJson =
    "{\"schemaVersion\":3,\"ok\":false,\"operationId\":null,\"outcome\":\"failed\",\"state\":null,"
    "\"error\":{\"code\":\"invalid_arguments\",\"nextAction\":\"Inspect ovrim doctor --json and "
    "Ovrim VPN Settings.\"}}\n";

TEST(RunCli, HelpIsWrittenAndEndsNormally) {
  // An empty command line counts as a request for help.
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"help"},
                                std::vector<std::string>{"--help"}}) {
    const CliRun r = run(arguments);
    EXPECT_EQ(r.output, help_text());
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_FALSE(r.outcome.end_at_once);
  }
}

TEST(RunCli, RoutesAndWritesTheResult) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    int status;
    int attempts;
  };
  // Statuses: 2 for invalid_arguments, 1 for another failure such as unsupported_command, 0 for
  // success. Help accepts no option, and an option before "diagnostics" is refused too.
  const Case cases[] = {
      {{"help", "--json"}, std::string(kRefusedJson), 2, 0},
      {{"--help", "--json"}, std::string(kRefusedJson), 2, 0},
      {{"--json", "diagnostics"}, std::string(kRefusedJson), 2, 0},
      {{"connect", "--request-id", "--json"}, std::string(kRefusedJson), 2, 0},
      {{"connect", "--wait", "121"},
       "failed\ninvalid_arguments: Inspect ovrim doctor --json and Ovrim VPN Settings.\n",
       2,
       0},
      {{"filtering", "on"},
       "failed\nunsupported_command: Legacy filtering and bypass commands were removed. Use "
       "routing on|off for the global split-routing switch and sites for saved exceptions.\n",
       1,
       0},
      {{"connect", "--json"},
       "{\"schemaVersion\":3,\"ok\":true,\"operationId\":null,\"outcome\":\"connected\","
       "\"state\":null,\"error\":null}\n",
       0,
       1},
      {{"connect"}, "connected\n", 0, 1},
  };
  for (const Case& c : cases) {
    const CliRun r = run(c.arguments);
    EXPECT_EQ(r.output, c.output) << c.arguments[0];
    EXPECT_EQ(r.outcome.status, c.status);
    EXPECT_TRUE(r.outcome.end_at_once);
    EXPECT_EQ(r.attempts, c.attempts);
  }
}

TEST(RunCli, DiagnosticsTakesTheRestWithoutOptions) {
  // After the word "diagnostics" the option is not parsed here but handed on as it stands, unlike
  // "--json diagnostics" in the table above.
  const CliRun r = run({"diagnostics", "--json"});
  EXPECT_EQ(r.diagnostics_arguments, (std::vector<std::string>{"--json"}));
  // `run_cli` adds no envelope of its own; output is left to the diagnostics command.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_FALSE(r.outcome.end_at_once);
}

}  // namespace
}  // namespace ovrim::cli
