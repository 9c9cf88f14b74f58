#include "updater/requester.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
// Linux only: real child processes started from program copies the test lays out; under Wine
// the installation folder's copy would not pass the protected check.

namespace fs = std::filesystem;

// A child running `program` ("sleep 30"), killed and reaped when the test ends.
class Child {
 public:
  explicit Child(const fs::path& program) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_.parent_path());
    ASSERT_TRUE(platform::create_protected_directory(install_).ok());
    fs::copy_file("/bin/sleep", app_);
    fs::permissions(app_, fs::perms::owner_all);
    fs::copy_file("/bin/sleep", elsewhere_);
    fs::permissions(elsewhere_, fs::perms::owner_all);
  }

  // Waits, bounded, until the child has replaced its image with the program.
  static void wait_for_exec(std::uint32_t pid, const fs::path& program) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return;
      ::usleep(10000);
    }
    FAIL() << "the child did not start " << program;
  }

  testing::UpdateRoot root_;
  fs::path install_ = root_.root() / "Program Files" / "OvrimVPN";
  fs::path app_ = install_ / "quillet";
  fs::path elsewhere_ = root_.root() / "quillet";
};

TEST_F(RequesterTest, InstalledAppGivesAStableCreationTime) {
  Child child(app_);
  wait_for_exec(child.pid(), app_);
  const auto first = identify_requester(child.pid());
  ASSERT_TRUE(first.ok()) << first.error().detail;
  EXPECT_EQ(*identify_requester(child.pid()), *first);
  // A later process has a later (or equal, within a clock tick) creation time.
  Child later(app_);
  wait_for_exec(later.pid(), app_);
  EXPECT_GE(*identify_requester(later.pid()), *first);
}

TEST_F(RequesterTest, CopyElsewhereUnprotectedAppOrGoneProcessIsRefused) {
  Child copy(elsewhere_);
  wait_for_exec(copy.pid(), elsewhere_);
  EXPECT_EQ(identify_requester(copy.pid()).code(), "permissionDenied");

  Child app(app_);
  wait_for_exec(app.pid(), app_);
  fs::permissions(app_, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(identify_requester(app.pid()).code(), "permissionDenied");

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(identify_requester(static_cast<std::uint32_t>(gone)).code(), "updateFailed");
}
#endif

}  // namespace
}  // namespace ovrim::updater
