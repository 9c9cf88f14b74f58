/*
 * Checks the pipe server against real sockets, lock files and clients in a temporary machine root.
 * The tests cover who may hold a pipe name, what happens to files already at its path, and how a
 * wait ends. Everything runs on one thread, so handlers run only inside io.run().
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/uuid.hpp"
#include "platform/service_pipe_server.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Unescaped this reads \\.\pipe\OvrimVPN.v1; its last part is the socket's file name in path().
constexpr std::string_view kPipe = "\\\\.\\pipe\\OvrimVPN.v1";

// A new root for each test also gives a new socket path, so the process-wide registry, which is
// keyed by path, carries nothing from one test to the next.
class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest()
      : root_(fs::temp_directory_path() /
              ("ovrim-pipe-" + common::format_uuid(common::new_uuid_v4()))) {
    fs::create_directories(root_ / "pipe");
    ::setenv("OVRIM_ROOT", root_.c_str(), 1);
  }
  ~PipeServerTest() override {
    ::unsetenv("OVRIM_ROOT");
    fs::remove_all(root_);
  }
  std::string path() const { return (root_ / "pipe" / "OvrimVPN.v1").string(); }
  common::Result<std::unique_ptr<PipeInstance>> create(bool first) {
    return create_pipe_instance(io.get_executor(), kPipe, first);
  }
  // A socket bound at the pipe's path by someone else; listening or not.
  int bind_foreign(bool listen) {
    // Plain socket calls that never touch the lock file, so the server can notice this socket only
    // by what lies at the path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path().c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listen) ::listen(fd, 1);
    return fd;
  }

  asio::io_context io;

 private:
  fs::path root_;
};

// Follows the name through two instances: it must outlive the first and go with the last.
TEST_F(PipeServerTest, TheFirstInstanceHoldsTheNameForEveryLocalUser) {
  auto first = create(true);
  ASSERT_TRUE(first) << first.error().detail;
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_FALSE(create(true));  // a second first instance fails, as FIRST_PIPE_INSTANCE does
  auto second = create(false);
  ASSERT_TRUE(second);
  (*first)->close();
  EXPECT_TRUE(fs::exists(path()));  // the later instance still listens
  // The first instance gave up the listener in close(), though its object still exists, so this
  // one is the last holder and its end removes the socket file.
  second->reset();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(create(true));  // the name is free again
}

// Closing a bound socket leaves its file behind, and connecting to it is then refused. That
// refusal is what marks the file as stale.
TEST_F(PipeServerTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  ::close(bind_foreign(false));  // its owner died without removing it
  auto taken = create(true);
  ASSERT_TRUE(taken) << taken.error().detail;
  // Removes the server's socket file; the bind below would fail on a path that exists.
  taken->reset();

  const int live = bind_foreign(true);  // another program listens there
  EXPECT_FALSE(create(true));
  EXPECT_TRUE(fs::exists(path()));
  ::close(live);
  ::unlink(path().c_str());

  // With an ordinary file at the path the name must be refused and the file left in place.
  std::ofstream(path()) << "not a socket";
  EXPECT_FALSE(create(true));
  EXPECT_TRUE(fs::is_regular_file(path()));
}

// A flock belongs to the open file, not to the process, so this second descriptor conflicts with
// the server's just as another process would. The lock file itself stays; only the lock on it
// counts.
TEST_F(PipeServerTest, TheNameIsHeldWhileItsLockIs) {
  const int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(create(true));
  ::close(lock);
  EXPECT_TRUE(create(true));
}

TEST_F(PipeServerTest, AWaitEndsWithTheConnectedClient) {
  auto instance = create(true);
  ASSERT_TRUE(instance);
  // Starts at a value no handler reports, so a callback that never ran cannot pass for success.
  int outcome = -2;
  (*instance)->wait_for_client([&](PipeWaitOutcome o) { outcome = o; });
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path().c_str());
  // The kernel completes the connection from the listen queue, so connect and write succeed before
  // the accept handler has run.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(client, "ping", 4), 4);
  // Returns once the accept handler has run, as no other work is pending.
  io.run();
  EXPECT_EQ(outcome, 0);
  auto stream = (*instance)->take_client();
  char got[4] = {};
  asio::read(stream, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(client);

  // Closing an instance ends its pending wait with an error.
  auto next = create(false);
  // Starts as success, so the check below fails if the handler is never called.
  int closed_outcome = 0;
  (*next)->wait_for_client([&](PipeWaitOutcome o) { closed_outcome = o; });
  (*next)->close();
  // A context that ran out of work stays stopped, and run() would return at once without this.
  io.restart();
  io.run();
  EXPECT_NE(closed_outcome, 0);
}

}  // namespace
}  // namespace ovrim::platform
