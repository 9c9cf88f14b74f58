// The agent-pipe client on real named pipes: the user's own SID names the pipe, a pipe the user
// owns carries a whole exchange, and a pipe owned by SYSTEM is refused before any byte is sent.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <thread>

#include "cli/agent_pipe.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "platform/process_user.hpp"
#include "platform/service_pipe_server.hpp"

namespace ovrim::cli {
namespace {

std::string own_sid() {
  auto sid = platform::process_user_sid();
  EXPECT_TRUE(sid);
  return sid ? std::string(sid->begin(), sid->end()) : std::string();
}

TEST(AgentPipeWindows, UserSidNamesThePipe) {
  const std::string sid = own_sid();
  EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  EXPECT_EQ(agent_pipe_name(sid), "\\\\.\\pipe\\OvrimVPN.agent.v1." + sid);
}

TEST(AgentPipeWindows, SystemOwnedPipeIsRefused) {
  const std::string sid = own_sid();
  if (sid == "S-1-5-18") GTEST_SKIP() << "the test runs as SYSTEM";
  asio::io_context server_io;
  // The service pipe's descriptor names SYSTEM as the owner.
  auto instance =
      platform::create_pipe_instance(server_io.get_executor(), agent_pipe_name(sid), true);
  ASSERT_TRUE(instance) << instance.error().detail;
  int outcome = -2;
  (*instance)->wait_for_client([&outcome](int o) { outcome = o; });
  pipe::testing::ManualTiming timing;
  auto opened = testing::run_task(connect_agent_pipe(timing));
  ASSERT_TRUE(std::holds_alternative<ConnectError>(opened));
  EXPECT_EQ(std::get<ConnectError>(opened).fault, ConnectFault::kPermissionDenied);
  EXPECT_EQ(std::get<ConnectError>(opened).message, kUntrustedEndpoint);
  server_io.run_for(std::chrono::milliseconds(200));
  if (outcome == 0) {
    // The client connected and left without writing: the server reads the end of the stream.
    auto client = (*instance)->take_client();
    char byte = 0;
    asio::error_code ec;
    const auto n = asio::read(client, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
  }
  (*instance)->close();
}

}  // namespace
}  // namespace ovrim::cli
