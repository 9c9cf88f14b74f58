// The agent-pipe client on real named pipes: the user's own SID names the pipe, a pipe the user
// owns carries a whole exchange, and a pipe owned by SYSTEM is refused before any byte is sent.

#include <windows.h>

#include <sddl.h>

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

// A pipe owned by this user (named as its owner explicitly: an elevated token would otherwise
// make Administrators the owner) carries one whole exchange.
TEST(AgentPipeWindows, OwnPipeCarriesOneExchange) {
  const std::string sid = own_sid();
  const std::string name = agent_pipe_name(sid);
  const std::wstring wide(name.begin(), name.end());
  const std::wstring sddl = L"O:" + std::wstring(sid.begin(), sid.end()) + L"D:P(A;;GA;;;" +
                            std::wstring(sid.begin(), sid.end()) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                   0, &attributes);
  LocalFree(descriptor);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string received;
  std::thread serve([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    char buffer[4096];
    DWORD n = 0;
    // Header and body may come in one or two writes.
    while (received.size() < 4 || received.size() < 4u + static_cast<unsigned char>(received[3])) {
      if (!ReadFile(server, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
      received.append(buffer, n);
    }
    const std::string body = R"({"schemaVersion":3,"ok":true,"outcome":"status","state":{}})";
    const std::string frame = agent_frame_header(static_cast<std::uint32_t>(body.size())) + body;
    WriteFile(server, frame.data(), static_cast<DWORD>(frame.size()), &n, nullptr);
    FlushFileBuffers(server);
  });
  pipe::testing::ManualTiming timing;
  AgentRequest request;
  request.id = "0123abcd-89ab-cdef-0123-456789abcdef";
  request.wait_seconds = 5;
  request.command = StatusCommand{};
  const AgentAttempt attempt = testing::run_task(attempt_over_agent_pipe(request, timing));
  serve.join();
  CloseHandle(server);
  ASSERT_TRUE(attempt.connected) << attempt.code;
  ASSERT_TRUE(attempt.reply) << attempt.code;
  EXPECT_EQ(attempt.reply->outcome, "status");
  const std::string body = serialize_request(request);
  EXPECT_EQ(received, agent_frame_header(static_cast<std::uint32_t>(body.size())) + body);
}

}  // namespace
}  // namespace ovrim::cli
