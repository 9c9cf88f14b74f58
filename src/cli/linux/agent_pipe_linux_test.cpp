// The agent-pipe client against real Unix-socket servers of the pipe stand-in: frames, the strict
// reader, the transport deadline and the owner check with a server running under another uid.

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cli/agent_pipe.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"
#include "platform/process_user.hpp"

namespace ovrim::cli {
namespace {

namespace pt = platform::testing;

// connect_agent_pipe takes no name, so a test server has to listen on the name that belongs to the
// user running the test.
std::string own_pipe_name() {
  auto sid = platform::process_user_sid();
  EXPECT_TRUE(sid);
  return agent_pipe_name(std::string(sid->begin(), sid->end()));
}

// The header counts the bytes of the body only, not its own four.
std::string agent_frame(std::string_view body) {
  return agent_frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

constexpr std::string_view kOkReply =
    R"({"schemaVersion":3,"ok":true,"operationId":"op","outcome":"connected","state":{"b":1,"a":2},"error":null})";

// Carries a sites check with neither URL nor switch, so both appear as null in the expected JSON.
AgentRequest connect_request(std::uint64_t wait = 30) {
  AgentRequest request;
  request.id = "0123abcd-89ab-cdef-0123-456789abcdef";
  request.wait_seconds = wait;
  request.command = SitesCommand{"check", std::nullopt, std::nullopt};
  return request;
}

// Connects to the own pipe and runs one request, as the real app port does.
asio::awaitable<common::Result<AgentReply>> one_request(pipe::ClientTiming& timing,
                                                        AgentRequest request) {
  // The stream is held in `opened` and closes when this coroutine ends, which is what lets a
  // server waiting in await_close() finish.
  auto opened = co_await connect_agent_pipe(timing);
  if (auto* error = std::get_if<ConnectError>(&opened)) {
    // Folds the fault into a short code the tests can compare; the original message is kept as
    // detail.
    co_return common::make_error(error->fault == ConnectFault::kPermissionDenied ? "denied"
                                 : error->fault == ConnectFault::kNotFound       ? "absent"
                                                                                 : "other",
                                 error->message);
  }
  co_return co_await agent_request(std::get<platform::PipeStream>(opened), request, timing);
}

class AgentPipe : public ::testing::Test {
 protected:
  pt::TempRoot root;
  pipe::testing::ManualTiming timing;

  // The server is set up before the client starts, since a missing pipe fails at once without a
  // retry. The records are taken from finish() after the client is done, so they hold the whole
  // request and the close.
  common::Result<AgentReply> exchange(std::vector<pt::Script> scripts,
                                      std::vector<pt::ConnectionRecord>* records = nullptr,
                                      AgentRequest request = connect_request()) {
    pt::FakePipeServer server(own_pipe_name(), std::move(scripts));
    auto result = testing::run_task(one_request(timing, request));
    auto received = server.finish();
    if (records != nullptr) *records = received;
    return result;
  }
};

TEST_F(AgentPipe, WritesOneBigEndianFrameAndReadsTheReply) {
  std::vector<pt::ConnectionRecord> records;
  auto reply = exchange({{pt::send_bytes(agent_frame(kOkReply)), pt::await_close()}}, &records);
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->outcome, "connected");
  EXPECT_EQ(reply->operation_id, "op");
  const std::string body =
      R"({"version":3,"id":"0123abcd-89ab-cdef-0123-456789abcdef","waitSeconds":30,)"
      R"("command":{"operation":"sites","action":"check","url":null,"enabled":null}})";
  ASSERT_EQ(records.size(), 1u);
  // Works because the body is 149 bytes and fits the lowest byte of the length; the header is 00
  // 00 00 95 in hex. The explicit length 3 is needed, as a string built from "\0\0\0" alone would
  // be empty.
  EXPECT_EQ(records[0].received, std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body);
  EXPECT_TRUE(records[0].client_closed);
}

TEST_F(AgentPipe, ReplyFrameBounds) {
  // A valid reply padded with white space to exactly the largest frame.
  std::string largest(kOkReply);
  // White space after a JSON value is legal, so the padding changes the length and nothing else.
  // The limit applies to the body without its header.
  largest.resize(kMaxAgentFrame, ' ');
  auto accepted = exchange({{pt::send_bytes(agent_frame(largest)), pt::await_close()}});
  EXPECT_TRUE(accepted);

  // One byte over the limit must be refused, which pins the bound exactly.
  std::string too_long = largest + " ";
  auto refused = exchange({{pt::send_bytes(agent_frame(too_long)), pt::await_close()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.code(), kTransportUncertain);

  // A length of zero is refused as well: an empty body cannot hold a reply.
  auto empty = exchange({{pt::send_bytes(agent_frame_header(0)), pt::await_close()}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.code(), kTransportUncertain);

  // Little-endian by mistake: announces far more than the bound.
  auto swapped = exchange({{pt::send_bytes(pt::frame(kOkReply)), pt::await_close()}});
  // kOkReply has 105 bytes, so the header bytes are 69 00 00 00 in hex; read as big-endian they
  // announce 1761607680 bytes.
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.code(), kTransportUncertain);
}

TEST_F(AgentPipe, ReplyContents) {
  struct Case {
    std::string bytes;
    const char* code;  // nullptr: a reply
    bool close_early = false;
  };
  // A different schemaVersion has its own code; other malformed replies count as uncertain.
  // "state" may be null but not absent, and a repeated "ok" is refused, while an unknown member
  // such as "future" and a missing operationId are accepted. The cut at 20 bytes leaves the header
  // and 16 bytes of the body.
  const Case cases[] = {
      {agent_frame(R"({"schemaVersion":2,"ok":true,"outcome":"x","state":null})"),
       kIncompatibleProtocol.data()},
      {agent_frame(R"({"schemaVersion":3,"ok":true,"outcome":"x"})"), kTransportUncertain.data()},
      {agent_frame(R"({"schemaVersion":3,"ok":true,"ok":true,"outcome":"x","state":null})"),
       kTransportUncertain.data()},
      {agent_frame(R"({"schemaVersion":3,"ok":false,"outcome":"failed","state":null,)"
                   R"("error":{"code":"busy","nextAction":"later"},"future":{}})"),
       nullptr},
      // the server closes the connection inside the body or the header
      {agent_frame(kOkReply).substr(0, 20), kTransportUncertain.data(), true},
      {std::string("\0\0", 2), kTransportUncertain.data(), true},
  };
  for (const Case& c : cases) {
    pt::Script script{pt::send_bytes(c.bytes)};
    // Without this last step the script ends after sending, and the server closes while the client
    // still expects bytes.
    if (!c.close_early) script.push_back(pt::await_close());
    auto result = exchange({script});
    if (c.code == nullptr) {
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->ok);
      EXPECT_EQ(result->error->code, "busy");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.code(), c.code);
    }
  }
}

TEST_F(AgentPipe, TransportDeadlineIsWaitPlusEightSeconds) {
  for (std::uint64_t wait : {1u, 120u}) {
    // New for each pass, so the first recorded deadline belongs to this request and the clock has
    // not yet been moved.
    pipe::testing::ManualTiming local;
    pt::FakePipeServer server(own_pipe_name(),
                              {{pt::run([&local] {
                                  // The clock may move only after the client has set its deadline;
                                  // advancing earlier would not make that deadline expire. The
                                  // server never replies, so the manual clock alone ends the
                                  // exchange and no real seconds pass.
                                  while (local.deadlines().empty()) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  }
                                  local.clock.advance(local.deadlines()[0]);
                                }),
                                pt::await_close()}});
    auto result = testing::run_task(one_request(local, connect_request(wait)));
    server.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.code(), kTransportTimeout);
    // A single deadline covers the whole exchange, with no new one per read. A wait of 1 gives 9
    // seconds and a wait of 120 gives 128.
    ASSERT_EQ(local.deadlines().size(), 1u);
    EXPECT_EQ(local.deadlines()[0], std::chrono::seconds(wait + 8));
  }
}

TEST_F(AgentPipe, NoPipeFailsAtOnceAsAbsent) {
  auto result = testing::run_task(one_request(timing, connect_request()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code(), "absent");
  // No pause means no retry loop: an absent pipe is reported on the first try.
  EXPECT_EQ(timing.pauses(), 0);
}

// An app port over the real pipe whose launcher is only counted.
class RealPipeCountingLauncher final : public AgentPort {
 public:
  // Keeps a reference, so the timing object must outlive this port.
  explicit RealPipeCountingLauncher(pipe::ClientTiming& timing) : timing_(timing) {}
  int launches = 0;

  asio::awaitable<AgentAttempt> attempt(const AgentRequest& request) override {
    co_return co_await attempt_over_agent_pipe(request, timing_);
  }
  // Reports success, so a sender that wrongly launched the app would carry on and be caught by the
  // count.
  bool start_launcher() override {
    ++launches;
    return true;
  }

 private:
  pipe::ClientTiming& timing_;
};

TEST_F(AgentPipe, ForeignOwnerIsRefusedBeforeAnyByte) {
  // Only root can run the server under a second uid, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve under another uid";
  {
    pt::ForeignOwnerServer server(own_pipe_name(), 65534);
    auto opened = testing::run_task(connect_agent_pipe(timing));
    ASSERT_TRUE(std::holds_alternative<ConnectError>(opened));
    EXPECT_EQ(std::get<ConnectError>(opened).fault, ConnectFault::kPermissionDenied);
    EXPECT_EQ(std::get<ConnectError>(opened).message, kUntrustedEndpoint);
    // The owner is checked before the request is written, so its contents never reach a server of
    // another user.
    EXPECT_EQ(server.bytes_received(), 0u);
  }
  // The first server ended with the block above, which frees the pipe name for this one.
  pt::ForeignOwnerServer server(own_pipe_name(), 65534);
  RealPipeCountingLauncher agent(timing);
  testing::ScriptedService service;
  SendContext context{agent, service, timing, [] { return common::Status{}; }};
  CliArgs args;
  args.words = {"connect"};
  // The same refusal through the whole send path: it is final, so the sender neither starts the
  // app nor falls back to the service, as it might for an absent app.
  const AgentReply reply = testing::run_task(send_agent_command(context, args, ConnectCommand{}));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, "permission_denied");
  EXPECT_EQ(agent.launches, 0);
  EXPECT_TRUE(service.commands.empty());
  EXPECT_EQ(server.bytes_received(), 0u);
}

}  // namespace
}  // namespace ovrim::cli
