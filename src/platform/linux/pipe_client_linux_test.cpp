// The Linux stand-in of the service pipe's client end: where the socket lives, how one open
// attempt ends, and the server's credentials as raw material.

#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "platform/linux/pipe_socket_path.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::platform {
namespace {

using namespace testing;

const std::string kName = "\\\\.\\pipe\\OvrimVPN.v1";

// Checks the mapping for good names, then each reason for refusing one.
TEST(PipeSocketPath, MapsPipeNamesUnderTheRoot) {
  TempRoot root;
  const std::string pipe_folder = root.path().string() + "/pipe/";
  EXPECT_EQ(linux_impl::pipe_socket_path(kName), pipe_folder + "OvrimVPN.v1");
  EXPECT_EQ(linux_impl::pipe_socket_path("\\\\.\\pipe\\x.y"), pipe_folder + "x.y");
  // In turn: no prefix, an empty name, "..", a slash inside the name, and a server other than ".".
  for (const char* bad : {"OvrimVPN.v1", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b",
                          "\\\\server\\pipe\\x"}) {
    EXPECT_FALSE(linux_impl::pipe_socket_path(bad)) << bad;
  }
  // 200 characters are more than a socket address can hold, whatever the root.
  EXPECT_FALSE(linux_impl::pipe_socket_path("\\\\.\\pipe\\" + std::string(200, 'n')));
  ::unsetenv("OVRIM_ROOT");
  EXPECT_FALSE(linux_impl::pipe_socket_path(kName));
}

PipeOpenFault fault_of(std::variant<PipeStream, PipeOpenFailure>& opened) {
  return std::get<PipeOpenFailure>(opened).fault;
}

// Walks one pipe name through its states in order: no socket, a socket without a listener, a full
// queue, and an accepting server.
TEST(PipeClientLinux, OpenAttemptOutcomes) {
  TempRoot root;
  asio::io_context context;
  auto missing = open_pipe_once(context.get_executor(), kName);
  EXPECT_EQ(fault_of(missing), PipeOpenFault::kNotFound);

  // The socket file exists, so connect fails with ECONNREFUSED instead of ENOENT, yet the fault
  // must be the same.
  const int stale = listening_socket(kName, -1);  // bound, nobody listening
  auto refused = open_pipe_once(context.get_executor(), kName);
  EXPECT_EQ(fault_of(refused), PipeOpenFault::kNotFound);
  ::close(stale);

  FakePipeServer server(kName, {{await_close()}}, 0, false);
  // The waiting connection fills the queue while the server is not accepting, so the next connect
  // gets EAGAIN.
  server.occupy_queue_slot(kName);
  auto busy = open_pipe_once(context.get_executor(), kName);
  EXPECT_EQ(fault_of(busy), PipeOpenFault::kBusy);
  // The blocking variant must also return at once, because it switches to blocking mode only after
  // connecting.
  auto blocking_busy = open_pipe_blocking_once(kName);
  EXPECT_EQ(std::get<PipeOpenFailure>(blocking_busy).fault, PipeOpenFault::kBusy);

  server.start_accepting();
  auto opened = open_pipe_once(context.get_executor(), kName);
  ASSERT_TRUE(std::holds_alternative<PipeStream>(opened));
  auto& pipe = std::get<PipeStream>(opened);
  EXPECT_EQ(read_pipe_owner_sid(pipe), u"S-1-5-18");
  // The fake server runs inside the test process, so the peer's process id is the test's own.
  EXPECT_EQ(pipe_server_process_id(pipe), static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(wait_named_pipe(kName, 10));
}

// The server's owner is uid 4242, which shows up as the last part of the expected SID.
TEST(PipeClientLinux, OwnerOfAnotherUsersPipeIsThatUsersSid) {
  ASSERT_EQ(::geteuid(), 0u);
  TempRoot root;
  asio::io_context context;
  ForeignOwnerServer server(kName, 4242);
  auto opened = open_pipe_once(context.get_executor(), kName);
  ASSERT_TRUE(std::holds_alternative<PipeStream>(opened));
  EXPECT_EQ(read_pipe_owner_sid(std::get<PipeStream>(opened)), u"S-1-5-21-0-0-0-4242");
  std::get<PipeStream>(opened).close();
  // Opening the pipe and asking for its owner must not send a single byte to the server.
  EXPECT_EQ(server.bytes_received(), 0u);
}

}  // namespace
}  // namespace ovrim::platform
