// The agent endpoint on its real Unix socket under a temporary machine root: concurrent
// clients, frame bounds, the 3 s read deadline against silent clients and a flood of them, the
// refusal of another uid, and the name held by a running endpoint.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "cli/agent_pipe.hpp"
#include "common/json.hpp"
#include "pipe/testing/manual_timing.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/linux/pipe_socket_path.hpp"
#include "platform/linux/testing/as_user.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"
#include "tray/agent_endpoint.hpp"
#include "tray/agent_request.hpp"
#include "tray/testing/endpoint_run.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;
namespace pt = platform::testing;

// Each test speaks to a running endpoint through a real AF_UNIX stream socket. The fixture starts
// the endpoint and waits until it accepts connections; a test then wraps a body in a
// length-prefixed frame, sends it with Client, and reduces the reply to one code to compare. Two
// clocks are in play: the endpoint's frame deadline moves only when a test advances the manual
// clock, while Client::reply waits in real time.
constexpr std::string_view kStatusRequest =
    R"({"version":3,"id":"0123abcd-89ab-cdef-0123-456789abcdef","waitSeconds":5,)"
    R"("command":{"operation":"status"}})";

// The path follows the effective uid at the moment of the call, so code running as another user
// would get a different path and has to be handed this one.
std::string socket_path() {
  const auto sid = platform::linux_impl::sid_text_for_uid(::geteuid());
  return *platform::linux_impl::pipe_socket_path(cli::agent_pipe_name(sid));
}

// The header is given the size of the body alone. FrameBounds calls agent_frame_header directly
// when it needs a header that disagrees with the bytes after it.
std::string frame(std::string_view body) {
  return cli::agent_frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A blocking client socket of this test.
class Client {
 public:
  // A failed connect does not throw. The result is kept in connected_ and error_, so a test can
  // expect a refusal and look at its errno.
  explicit Client(const std::string& path = socket_path()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating null; the path and that null must fit in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // errno is saved straight after connect, before another library call can overwrite it.
    error_ = connected_ ? 0 : errno;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int error() const { return error_; }

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process. A partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The reply frame's body; nothing when none came within `wait` or the stream ended first.
  std::optional<std::string> reply(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string bytes;
    // The deadline is fixed once, so `wait` bounds the whole reply however many pieces it arrives
    // in.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The first test must stay first, because length() reads four bytes. With a header of 00 00 01
    // 2C the body is 300 bytes, and the loop runs until 304 have arrived.
    while (bytes.size() < 4 || bytes.size() < 4 + length(bytes)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is checked before poll because a negative timeout would make poll wait
      // without limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error. Both set ended_, which lets a
      // caller tell a closed connection from a mere timeout.
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes.substr(4);
  }
  bool ended() const { return ended_; }
  // Closes only the sending direction: the endpoint sees the end of the stream, yet its reply can
  // still be received.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

 private:
  // Reads a big-endian length. The bytes are taken as unsigned so that values from 0x80 up are not
  // sign-extended. The caller guarantees at least four bytes.
  static std::size_t length(const std::string& b) {
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    return std::size_t{u[0]} << 24 | std::size_t{u[1]} << 16 | std::size_t{u[2]} << 8 | u[3];
  }
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  bool ended_ = false;
};

// Folds failure and success into one string: the error's code if there is an error, otherwise the
// outcome.
std::string code_of(const std::string& reply_text) {
  auto reply = cli::parse_agent_reply(reply_text);
  if (!reply) return "unreadable";
  return reply->error ? reply->error->code : reply->outcome;
}

class AgentEndpointSocket : public ::testing::Test {
 protected:
  // Declaration order matters: the temporary root exists before the endpoint run and outlives it,
  // and `timing` refers into `run`.
  pt::TempRoot root;
  testing::EndpointRun run;
  pipe::testing::ManualTiming& timing = run.timing;

  void SetUp() override {
    // The loop below sleeps about one second at most (500 times 2 ms). It does not fail by itself
    // if the socket never answers; the tests' own connection checks do.
    run.start();
    // Up once the socket answers.
    for (int i = 0; i < 500 && !Client().connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(AgentEndpointSocket, TheSocketIsTheUsersAlone) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a socket would fail the S_ISSOCK check.
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(AgentEndpointSocket, ServesConcurrentClients) {
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 12; ++i) {
    // launch::async gives each client its own thread. Failures come back as plain strings, so the
    // assertions run on the test's thread.
    replies.push_back(std::async(std::launch::async, [] {
      Client client;
      if (!client.connected() || !client.send(frame(kStatusRequest))) return std::string("io");
      auto reply = client.reply();
      return reply ? *reply : std::string("none");
    }));
  }
  for (auto& reply : replies) {
    const std::string text = reply.get();
    EXPECT_EQ(code_of(text), "observed") << text;
    EXPECT_NE(text.find(R"("state":{"appRunning":true,"busy":false,"phase":"disconnected"})"),
              std::string::npos)
        << text;
  }
}

TEST_F(AgentEndpointSocket, FrameBounds) {
  std::string largest(kStatusRequest);
  // Trailing spaces are legal JSON whitespace, so the request still parses at exactly the maximum
  // size. With the refused kMaxAgentFrame + 1 header, this shows the limit is inclusive.
  largest.resize(cli::kMaxAgentFrame, ' ');
  struct Case {
    std::string bytes;
    bool half_close;
    const char* expected;
  };
  // The two version 2 cases fix an order: a known operation gets incompatible_protocol, while an
  // unknown one gets invalid_request despite the same wrong version.
  const Case cases[] = {
      {cli::agent_frame_header(0), false, "invalid_request"},
      {cli::agent_frame_header(cli::kMaxAgentFrame + 1) + std::string(16, ' '), false,
       "invalid_request"},
      {frame(largest), false, "observed"},
      {frame(R"({"version":2,"id":"x","waitSeconds":0,"command":{"operation":"status"}})"), false,
       "incompatible_protocol"},
      {frame(R"({"version":2,"id":"x","waitSeconds":0,"command":{"operation":"nope"}})"), false,
       "invalid_request"},
      // the stream ends inside the body, and inside the header
      {cli::agent_frame_header(100) + "{}", true, "invalid_request"},
      {std::string("\0\0", 2), true, "invalid_request"},
  };
  // The manual clock is not moved here, so these answers come from the bytes or the end of the
  // stream, not from the deadline.
  for (const Case& c : cases) {
    Client client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.half_close) client.finish_sending();
    auto reply = client.reply(std::chrono::seconds(2));
    ASSERT_TRUE(reply) << c.expected << " " << c.bytes.size();
    EXPECT_EQ(code_of(*reply), c.expected) << c.bytes.size();
  }
}

TEST_F(AgentEndpointSocket, ASilentClientIsAnsweredInvalidRequestAfterThreeSeconds) {
  Client silent;
  ASSERT_TRUE(silent.connected());
  EXPECT_FALSE(silent.reply(std::chrono::milliseconds(200)));
  // Stops at 2999 ms of the 3 s deadline, where silence is still expected; the next millisecond
  // must bring the answer.
  timing.clock.advance(kAgentFrameDeadline - std::chrono::milliseconds(1));
  EXPECT_FALSE(silent.reply(std::chrono::milliseconds(100)));
  timing.clock.advance(std::chrono::milliseconds(1));
  auto reply = silent.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":null,)"
      R"("error":{"code":"invalid_request","nextAction":"Inspect ovrim doctor --json and Ovrim VPN Settings."}})");
}

TEST_F(AgentEndpointSocket, AFloodOfIdleClientsDoesNotKeepTheOwnerOut) {
  std::vector<std::unique_ptr<Client>> idle;
  // These connects can succeed beyond the slot count because the kernel completes them from the
  // listen backlog before the endpoint accepts.
  for (std::size_t i = 0; i < kAgentConnectionSlots + 4; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_TRUE(idle.back()->connected());
  }
  Client owner;
  ASSERT_TRUE(owner.connected());
  ASSERT_TRUE(owner.send(frame(kStatusRequest)));
  // With the slots taken by silent clients, even a complete request waits unanswered.
  EXPECT_FALSE(owner.reply(std::chrono::milliseconds(300)));
  // Each round of deadlines frees the slots the silent ones held.
  std::optional<std::string> reply;
  // One deadline may not be enough, since the idle clients left over can take freed slots ahead of
  // the owner. Four rounds leave room for that.
  for (int round = 0; round < 4 && !reply; ++round) {
    timing.clock.advance(kAgentFrameDeadline);
    reply = owner.reply(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(code_of(*reply), "observed");
  // This client's answer was sent during an earlier round and has been waiting in its socket
  // buffer.
  auto first_idle = idle.front()->reply(std::chrono::seconds(1));
  ASSERT_TRUE(first_idle);
  EXPECT_EQ(code_of(*first_idle), "invalid_request");
}

TEST_F(AgentEndpointSocket, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  constexpr uid_t kOther = 65534;
  ::chmod(root.path().c_str(), 0755);
  // The child dials this user's pipe, not its own. The socket's mode keeps it out.
  const std::string path = socket_path();
  // The child reports through its return value: 0 for a refusal with EACCES, 1 for a connection, 2
  // for another error.
  EXPECT_EQ(pt::run_as_user(kOther,
                            [&path] {
                              Client client(path);
                              return client.connected() ? 1 : (client.error() == EACCES ? 0 : 2);
                            }),
            0);
  // With the mode opened, the peer check still closes the connection unanswered.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Here 0 means closed without a reply, 1 a reply, 2 a timeout and 3 no connection. The send
  // result is ignored because the endpoint may already have closed.
  EXPECT_EQ(pt::run_as_user(kOther,
                            [&path] {
                              Client client(path);
                              if (!client.connected()) return 3;
                              client.send(frame(kStatusRequest));
                              auto reply = client.reply(std::chrono::seconds(5));
                              return reply ? 1 : (client.ended() ? 0 : 2);
                            }),
            0);
  // The refusals must leave the endpoint serving its own user.
  Client owner;
  ASSERT_TRUE(owner.send(frame(kStatusRequest)));
  auto reply = owner.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(code_of(*reply), "observed");
}

TEST_F(AgentEndpointSocket, ASecondEndpointFindsTheNameHeld) {
  run.start();
  for (int i = 0; i < 500 && run.ended() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly one run ends, the second; the first keeps the name.
  EXPECT_EQ(run.ended(), 1);
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Ovrim VPN agent endpoint unavailable: ")) << lines[0];
  // An answer here shows that the failed start did not remove or replace the first endpoint's
  // socket.
  Client client;
  ASSERT_TRUE(client.send(frame(kStatusRequest)));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(code_of(*reply), "observed");
}

}  // namespace
}  // namespace ovrim::tray
