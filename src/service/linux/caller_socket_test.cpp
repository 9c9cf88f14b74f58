// The caller check over the real socket: clients run as other users in child processes, and the
// stand-in's session list says which session each user is in.

#include <gtest/gtest.h>

#include "service/linux/socket_client.hpp"
#include "service/service_bench.hpp"
#include "service/service_host.hpp"

namespace ovrim::service {
namespace {

using testing::frame;

// The Linux queries, with the client's process id replaced.
class ReportedPid final : public platform::PipeCallerQueries {
 public:
  // Takes ownership of the real queries and forwards the session and user questions to them, so
  // the process id is the only answer that differs from a real client's.
  ReportedPid(std::unique_ptr<platform::PipeCallerQueries> real, std::uint32_t pid)
      : real_(std::move(real)), pid_(pid) {}
  std::optional<std::uint32_t> client_session_id() override { return real_->client_session_id(); }
  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t s) override {
    return real_->session_connect_state(s);
  }
  std::optional<std::uint32_t> client_process_id() override { return pid_; }
  common::Result<std::u16string> client_user_sid() override { return real_->client_user_sid(); }
  common::Result<std::u16string> session_user_sid(std::uint32_t s) override {
    return real_->session_user_sid(s);
  }

 private:
  std::unique_ptr<platform::PipeCallerQueries> real_;
  std::uint32_t pid_;
};

TEST(CallerSocket, OnlyTheSessionsUserIsServedAndEveryoneElseGetsNoReply) {
  struct Case {
    const char* name;
    // One line per user: session number, user id and session state. "1 1000 active" puts user 1000
    // in the active session 1.
    const char* sessions;
    uid_t client;
    bool pid_zero;
    bool served;
  };
  // The first row is the only one served. Most of the others change one thing about it, so the
  // refusal can be traced to that change; 4294967295 is 0xFFFFFFFF in decimal.
  const Case cases[] = {
      {"the session's user", "1 1000 active\n", 1000, false, true},
      {"another user in the same session", "1 1000 active\n1 1001 active\n", 1001, false, false},
      {"SYSTEM in the session", "1 1000 active\n1 0 active\n", 0, false, false},
      {"SYSTEM listed as the session's user", "1 0 active\n", 0, false, false},
      {"a disconnected session", "1 1000 disconnected\n", 1000, false, false},
      {"no session", "1 1001 active\n", 1000, false, false},
      {"session 0", "0 1000 active\n", 1000, false, false},
      {"session 0xFFFFFFFF", "4294967295 1000 active\n", 1000, false, false},
      {"process id 0", "1 1000 active\n", 1000, true, false},
  };
  for (const auto& c : cases) {
    // Each row gets its own machine root and service, so no session list or socket carries over.
    // The root is declared before the bench and therefore outlives it.
    testing::TempRoot root;
    root.write_sessions(c.sessions);
    testing::ServiceBench bench;
    bench.pipes = make_platform_pipe_server(std::string(kServicePipeName));
    // Session list and user are those of the served row, so the process id alone decides here.
    if (c.pid_zero) {
      bench.caller_queries = [](platform::PipeStream& client) {
        return std::unique_ptr<platform::PipeCallerQueries>(
            std::make_unique<ReportedPid>(platform::pipe_caller_queries(client), 0));
      };
    }
    bench.start();
    ASSERT_TRUE(bench.wait_running()) << c.name;
    const auto seen =
        testing::exchange_as(c.client, root.socket_path(), frame(R"({"operation":"status"})"));
    // Served and refused clients are both closed at the end, so only the bytes tell them apart.
    EXPECT_TRUE(seen.closed) << c.name;
    if (c.served) {
      EXPECT_NE(seen.bytes.find(R"("phase":"disconnected")"), std::string::npos) << c.name;
    } else {
      // A refused caller gets no bytes at all, not even an error reply.
      EXPECT_EQ(seen.bytes, "") << c.name;
    }
    bench.stop();
  }
}

}  // namespace
}  // namespace ovrim::service
