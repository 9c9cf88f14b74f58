// The command-line client against a running `quillet`: the request travels the user's agent
// pipe, the app's host answers it, and the client prints the app's reply.

#include <signal.h>

#include <gtest/gtest.h>

#include "tray/testing/quillet_child.hpp"

namespace {

using namespace ovrim::tray::testing;

// The whole standard output of a run of `ovrim` and its exit code.
std::pair<std::string, std::optional<int>> run_ovrim(const fs::path& root,
                                                     std::vector<std::string> args) {
  Child child = spawn_program(OVRIM_CLI_PROGRAM, root, std::move(args));
  std::string out = read_line(child.out, 60s);
  const auto code = wait_exit(child.pid, 60s);
  ::close(child.out);
  return {out, code};
}

TEST(OvrimAgainstQuillet, StatusAndLookUpsTravelTheAgentPipe) {
  const fs::path root = make_desktop_root("tray-agent-");
  ASSERT_FALSE(root.empty());
  Child app = spawn_quillet(root, {"--background"});
  ASSERT_GT(app.pid, 0);
  const std::string ready = read_line(app.out, 30s);
  EXPECT_EQ(ready.rfind("Ovrim VPN is serving its pages on", 0), 0u) << ready;

  // No service runs here: the app reports itself running and the service unreachable.
  const auto [status, status_code] = run_ovrim(root, {"status", "--json"});
  EXPECT_EQ(status_code, 0) << status;
  EXPECT_EQ(status.rfind(R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"observed",)"
                         R"("state":{"appRunning":true,)",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find(R"("network":{"available":false,"connected":false,)"
                        R"("error":"serviceUnavailable"})"),
            std::string::npos)
      << status;

  const auto [unknown, unknown_code] =
      run_ovrim(root, {"operation", "0123abcd-89ab-cdef-0123-456789abcdef", "--json"});
  EXPECT_EQ(unknown,
            R"({"schemaVersion":3,"ok":false,"operationId":"0123abcd-89ab-cdef-0123-456789abcdef",)"
            R"("outcome":"failed","state":null,"error":{"code":"operation_unknown","nextAction":)"
            R"("The app restarted or the result expired. Inspect current state before issuing )"
            R"(another change."}})");
  EXPECT_EQ(unknown_code, 1);

  ::kill(app.pid, SIGTERM);
  if (!wait_exit(app.pid, 30s)) {
    ::kill(app.pid, SIGKILL);
    (void)wait_exit(app.pid, 10s);
  }
  ::close(app.out);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
