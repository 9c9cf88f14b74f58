// Single instance and the start-up lock between real processes of the shell harness.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/testing/temp_folder.hpp"
#include "shell/single_instance.hpp"
#include "shell/testing/raw_http.hpp"

namespace ovrim::shell {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr auto kProcessWait = std::chrono::seconds(30);

// A harness process with its standard output on a pipe; killed if the test leaves it running.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& args) {
    int out[2];
    // Both pipe ends close on exec, while the copy that dup2 makes as standard output stays open
    // in the program.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      std::string program = OVRIM_SHELL_HARNESS;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Harness() {
    // Once wait_exit has stored a code, the child is reaped and its pid may belong to another
    // process, so neither kill nor waitpid may run again.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output, or nullopt when the wait ends or the output closes first.
  std::optional<std::string> line(std::chrono::milliseconds wait = kProcessWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read can bring several lines: "holding-startup-lock\nready\n" gives the first now and
      // keeps "ready\n" for the next call. Part of a line also stays buffered when the wait ends.
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Polls with WNOHANG so that the wait can end; nullopt then means no exit was seen. The code is
  // kept, so a later call returns it at once.
  std::optional<int> wait_exit(std::chrono::milliseconds wait = kProcessWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> exit_code_;
};

struct Session {
  std::uint16_t port = 0;
  std::string secret;
};

Session read_session(const fs::path& dir) {
  std::ifstream in(dir / "session.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = common::json::parse(text.str());
  Session s;
  // Port 0 stands for no session, as when the file is missing or holds no JSON object.
  if (!doc || !doc->is_object()) return s;
  s.port = static_cast<std::uint16_t>(doc->find("port")->as_unsigned());
  s.secret = std::string(doc->find("secret")->as_string());
  return s;
}

std::string launches_of(const Session& s) {
  return testing::round_trip(
             s.port, "GET /__test/launches HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                         "\r\nX-Ovrim-Test-Secret: " + s.secret + "\r\n\r\n")
      .body;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target. A missing path gives 0, which matches
  // none of the modes expected here.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder temp{"ovrim-shell-"};
  // Not created here: the harness makes it, so the tests see the mode it sets. temp must be
  // declared first, as members are initialized in that order.
  fs::path dir = temp.path() / "run";
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirstAndEndsWithZero) {
  Harness first({"--runtime-dir", dir.string(), "--test-controls"});
  ASSERT_EQ(first.line(), "holding-startup-lock");
  ASSERT_EQ(first.line(), "ready");
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir / "instance.sock") & 0777, 0600);
  EXPECT_EQ(mode_of(dir / "session.json"), 0600);

  Harness second({"--runtime-dir", dir.string(), "com.ovrimvpn.desktop://auth/callback?code=1",
                  "--background"});
  EXPECT_EQ(second.line(), "holding-startup-lock");
  EXPECT_EQ(second.line(), "handed-over");
  EXPECT_EQ(second.wait_exit(), 0);

  const Session session = read_session(dir);
  ASSERT_NE(session.port, 0);
  std::string launches;
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  // The answer to the second launch is sent before the callback records it, so that process can
  // end before the list shows it; hence the repeated asking.
  while (launches.find("auth/callback") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    launches = launches_of(session);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The brackets on both sides pin exactly one launch. --runtime-dir and its value are absent
  // because the harness keeps its own options out of the arguments it hands over.
  EXPECT_THAT(launches, HasSubstr(std::string("[{\"args\":[\"") + OVRIM_SHELL_HARNESS +
                                  "\",\"com.ovrimvpn.desktop://auth/callback?code=1\","
                                  "\"--background\"],\"cwd\":\"" +
                                  fs::current_path().string() + "\"}]"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  // The first instance took its registration with it; the next launch becomes the instance.
  Harness third({"--runtime-dir", dir.string()});
  EXPECT_EQ(third.line(), "holding-startup-lock");
  EXPECT_EQ(third.line(), "ready");
}

// The 6000 ms hold outlasts the 500 ms of silence checked below and stays well under the 60 s a
// launch waits for the lock, so the second launch gets it in the end.
TEST_F(SingleInstanceTest, TwoLaunchesTogetherTheSecondWaitsForTheLockThenHandsOver) {
  Harness first(
      {"--runtime-dir", dir.string(), "--test-controls", "--hold-startup-lock-ms", "6000"});
  ASSERT_EQ(first.line(), "holding-startup-lock");
  Harness second({"--runtime-dir", dir.string(), "two"});
  // While the first holds the lock the second cannot even look for the instance.
  EXPECT_EQ(second.line(std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_EQ(second.line(), "holding-startup-lock");
  EXPECT_EQ(second.line(), "handed-over");
  EXPECT_EQ(second.wait_exit(), 0);
  // Printed after the first has released the lock, so it may come before or after the second's
  // hand-over; the pipe keeps the line until it is read.
  EXPECT_EQ(first.line(), "ready");
}

// A hold of 120000 ms is twice the 60000 ms a launch waits, so the second can succeed only because
// the first died. The first is killed before it claims the instance, so the second finds no socket
// and becomes the instance.
TEST_F(SingleInstanceTest, ALockWhoseHolderDiedIsTakenByTheNextLaunch) {
  Harness first({"--runtime-dir", dir.string(), "--hold-startup-lock-ms", "120000"});
  ASSERT_EQ(first.line(), "holding-startup-lock");
  Harness second({"--runtime-dir", dir.string()});
  EXPECT_EQ(second.line(std::chrono::milliseconds(300)), std::nullopt);
  first.signal(SIGKILL);
  first.wait_exit();
  EXPECT_EQ(second.line(), "holding-startup-lock");
  EXPECT_EQ(second.line(), "ready");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
}

// The child reports through its exit code: 0 when the connect failed, 1 when it succeeded, 2 when
// it could not change its ids and nothing was tested.
TEST_F(SingleInstanceTest, AnotherUserCannotReachTheInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Harness first({"--runtime-dir", dir.string()});
  ASSERT_EQ(first.line(), "holding-startup-lock");
  ASSERT_EQ(first.line(), "ready");
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and could not change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::_exit(connected ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another uid connected to the instance socket";
}

// The folder exists with mode 0755 before the harness starts, and the harness must end with 1
// rather than go on with it.
TEST(SingleInstanceFolder, AFolderOthersCanEnterIsRefused) {
  platform::testing::TempFolder temp{"ovrim-shell-"};
  const fs::path dir = temp.path() / "run";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Harness h({"--runtime-dir", dir.string()});
  EXPECT_EQ(h.wait_exit(), 1);
}

}  // namespace
}  // namespace ovrim::shell
