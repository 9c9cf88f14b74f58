// The agent endpoint on real named pipes: the client's owner check accepts the pipe the endpoint
// makes (its descriptor names the user as owner), one whole exchange runs over it, and a second
// endpoint of the same user finds the name taken.

#include <gtest/gtest.h>

#include <thread>

#include "cli/agent_pipe.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "pipe/testing/manual_timing.hpp"
#include "platform/testing/wine.hpp"
#include "tray/agent_endpoint.hpp"
#include "tray/testing/endpoint_run.hpp"

namespace ovrim::tray {
namespace {

// Starts an endpoint before each test and talks to it as a command-line client would, through a
// status request. The tests poll with short sleeps, so they do not rely on the pipe existing as
// soon as start returns. One test checks the reply; the other starts a second endpoint in the same
// run and looks at the count of ended ones and the logged line.
class AgentEndpointPipe : public ::testing::Test {
 protected:
  testing::EndpointRun run;
  void SetUp() override { run.start(); }
};

// A failed connection comes back as an error with its message as the detail, which lets callers
// tell one failure from another.
asio::awaitable<common::Result<cli::AgentReply>> status_exchange(pipe::ClientTiming& timing) {
  auto opened = co_await cli::connect_agent_pipe(timing);
  if (auto* error = std::get_if<cli::ConnectError>(&opened)) {
    co_return common::make_error("connect", error->message);
  }
  cli::AgentRequest request;
  request.id = "0123abcd-89ab-cdef-0123-456789abcdef";
  request.wait_seconds = 5;
  request.command = cli::StatusCommand{};
  co_return co_await cli::agent_request(std::get<platform::PipeStream>(opened), request, timing);
}

TEST_F(AgentEndpointPipe, TheClientsOwnerCheckAcceptsTheEndpointsPipe) {
  pipe::testing::ManualTiming client_timing;
  std::optional<common::Result<cli::AgentReply>> reply;
  for (int i = 0; i < 100; ++i) {
    reply = cli::testing::run_task(status_exchange(client_timing));
    // System error 2 is Windows' file not found, meaning the pipe does not exist yet. Any other
    // failure ends the loop at once, so a refused owner check is reported instead of retried.
    if (*reply || reply->error().detail != "open the agent pipe: system error 2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(*reply) << reply->code() << " " << reply->error().detail;
  EXPECT_TRUE((*reply)->ok);
  EXPECT_EQ((*reply)->outcome, "observed");
}

TEST_F(AgentEndpointPipe, ASecondEndpointOfTheUserIsUnavailable) {
  if (platform::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine does not refuse a second first instance of a pipe name";
  }
  pipe::testing::ManualTiming client_timing;
  // Waits for the first endpoint to answer, so that it holds the name before the second one
  // starts.
  for (int i = 0; i < 100 && !cli::testing::run_task(status_exchange(client_timing)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.start();
  // Allows about five seconds, 250 sleeps of 20 ms, for an endpoint to end.
  for (int i = 0; i < 250 && run.ended() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.ended(), 1);
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Ovrim VPN agent endpoint unavailable: ")) << lines[0];
}

}  // namespace
}  // namespace ovrim::tray
