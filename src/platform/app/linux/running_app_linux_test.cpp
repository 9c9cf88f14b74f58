// The stand-in's scan of running instances, against real child processes started from a program
// file under the simulated machine root.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/app/running_app.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root with a copy of the sleep program as app.exe. The copy makes /proc
// name a file below the root as the running image.
class RunningAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "Apps");
    fs::copy_file("/bin/sleep", root_.path() / "Apps" / "app.exe");
  }
  void TearDown() override {
    // Killing alone would leave zombies; waitpid() also makes sure the processes are gone before
    // root_ is destroyed.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Started as `uid` when one is given (needs root).
  pid_t start_app(std::optional<uid_t> uid = std::nullopt) {
    const std::string program = (root_.path() / "Apps" / "app.exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group has to change first, because a process that has given up root may no longer
      // change it. Exit code 126 marks a failure here, 127 one of execl().
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
      ::execl(program.c_str(), "app.exe", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    // The image is the program file once the child has executed it.
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    // fork() can return before the child has run execl(), and until then its image is the test
    // program, not app.exe. The wait lasts at most 500 x 10 ms, about 5 s.
    for (int i = 0; i < 500; ++i) {
      std::error_code error;
      if (fs::read_symlink(exe, error).filename() == "app.exe") break;
      ::usleep(10'000);
    }
    return pid;
  }

  // The temporary stream is closed at the end of the statement, so a scan that follows reads the
  // whole text.
  void write_sessions(const std::string& text) { std::ofstream(root_.path() / "sessions") << text; }

  std::vector<std::uint32_t> pids(const std::vector<FoundProcess>& found) {
    std::vector<std::uint32_t> out;
    for (const auto& p : found) out.push_back(p.pid);
    return out;
  }

  testing::MachineRoot root_;
  std::vector<pid_t> children_;
};

TEST_F(RunningAppTest, InstancesInTheCallersSessionInSnapshotOrder) {
  // Puts the caller's uid in session 3; the scan cannot go on without a session for it.
  write_sessions("3 " + std::to_string(::geteuid()) + " active\n");
  // No instance yet is a success with an empty list, not an error.
  EXPECT_EQ(pids(restart_app("C:\\Apps\\app.exe").value()), std::vector<std::uint32_t>{});
  const auto first = static_cast<std::uint32_t>(start_app());
  const auto second = static_cast<std::uint32_t>(start_app());
  // Different letter case from the file on disk still finds the program.
  auto found = restart_app("C:\\APPS\\APP.EXE");
  ASSERT_TRUE(found.ok()) << found.code();
  auto listed = pids(*found);
  // Process ids can wrap round, so the later child may have the smaller one; both sides are put in
  // ascending order before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{std::min(first, second), std::max(first, second)}));
  for (const auto& p : *found) EXPECT_TRUE(p.handle.is_open());
  EXPECT_FALSE(close_app_windows(*found));  // the stand-in has no windows
}

TEST_F(RunningAppTest, InstancesOfOtherUsersAreLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  constexpr uid_t kOther = 65534;
  // The other user needs search permission on the root to reach app.exe; without it execl() would
  // fail in the child.
  fs::permissions(root_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Root is in session 3 and the other user in session 4.
  write_sessions("3 0 active\n4 65534 active\n");
  start_app(kOther);
  const auto own = static_cast<std::uint32_t>(start_app());
  // Both run the program; only the session and user tell them apart.
  auto all = find_app_processes(root_.path() / "Apps" / "app.exe", kProcessQueryLimitedInformation,
                                [](std::string_view) {});
  // The scan by program alone finds both, which proves the other instance is running when
  // restart_app() leaves it out.
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto found = restart_app("C:\\Apps\\app.exe");
  ASSERT_TRUE(found.ok()) << found.code();
  EXPECT_EQ(pids(*found), std::vector<std::uint32_t>{own});
}

TEST_F(RunningAppTest, WithoutASessionTheScanCannotGoOn) {
  // An instance is running, so the error comes from the empty session table alone.
  start_app();
  write_sessions("");
  EXPECT_EQ(restart_app("C:\\Apps\\app.exe").code(), "restartManually");
}

}  // namespace
}  // namespace ovrim::platform
