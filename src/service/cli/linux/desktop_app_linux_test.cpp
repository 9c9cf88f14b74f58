// "--stop-app" and "--find-app" with real processes started from copies of a program named like
// the desktop programs.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/app_processes.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/desktop_app.hpp"
#include "service/cli/linux/linux_test_support.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;
using testing::TempMachine;

// Points the context's installation folder at a temporary machine and keeps a second folder
// outside it, so that a program of the same name can run where the verbs must not touch it.
class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup.context.install_dir = [this]() -> common::Result<fs::path> { return machine.install; };
    other = machine.root / "elsewhere";
    fs::create_directories(other);
  }

  // A copy of sleep(1) under `name` in `folder`, started for ten minutes.
  pid_t run_copy(const fs::path& folder, const std::string& name) {
    const auto program = folder / name;
    // A second run of the same program reuses the file, since Linux refuses to write to an
    // executable that is running.
    if (!fs::exists(program)) {
      fs::copy_file("/bin/sleep", program);
      fs::permissions(program, testing::kProgramMode);
    }
    const pid_t pid = machine.start_child(program, {"600"});
    // The child runs the program once its executable link names it.
    for (int i = 0; i < 2000; ++i) {
      // A link that cannot be read yet counts as not ready instead of throwing. Until the child
      // has executed the program, the link names the test itself and a search would miss the
      // child. The pid is returned even if about two seconds pass without a match.
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) break;
      ::usleep(1000);
    }
    return pid;
  }

  // Polls for about two seconds. True only for a child ended by a signal: one that exited by
  // itself, or is still running, gives false.
  static bool killed(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (TempMachine::child_ended(pid, &status)) return WIFSIGNALED(status);
      ::usleep(1000);
    }
    return false;
  }

  TempMachine machine;
  testing::TestSetup setup;
  fs::path other;
};

TEST_F(DesktopAppTest, StopsBothProgramsAndNothingElse) {
  const pid_t launcher = run_copy(machine.install, "ardenix");
  const pid_t desktop = run_copy(machine.install, "quillet");
  // Has the same file name as the desktop program, so only its folder can spare it.
  const pid_t stranger = run_copy(other, "quillet");
  // Shows that the search sees the processes beforehand; without this, the final "not found" would
  // prove nothing.
  ASSERT_TRUE(*find_desktop_app(setup.context));
  ASSERT_TRUE(stop_desktop_app(setup.context)) << setup.output.err;
  EXPECT_TRUE(killed(launcher));
  EXPECT_TRUE(killed(desktop));
  EXPECT_FALSE(TempMachine::child_ended(stranger));
  // Each process is waited for before the files are tested, so the first pass already finds them
  // free.
  EXPECT_TRUE(setup.sleeps.empty());
  EXPECT_EQ(setup.output.err, "");
  EXPECT_FALSE(*find_desktop_app(setup.context));
}

TEST_F(DesktopAppTest, NamesAndPathsMatchInAnyLetterCase) {
  // Windows folders ignore letter case; here the differently written path is another folder,
  // which the rule still takes for the installation.
  const fs::path shouted = machine.root / "PROGRAM FILES" / "ovrimvpn";
  fs::create_directories(shouted);
  // The file name differs in case here and the folder's case differs in the next one, so each half
  // of the path is tested by itself.
  const pid_t upper = run_copy(machine.install, "QUILLET");
  const pid_t elsewhere_case = run_copy(shouted, "Ardenix");
  ASSERT_TRUE(stop_desktop_app(setup.context)) << setup.output.err;
  EXPECT_TRUE(killed(upper));
  EXPECT_TRUE(killed(elsewhere_case));
}

TEST_F(DesktopAppTest, FindingAnswersYesOrNo) {
  EXPECT_FALSE(*find_desktop_app(setup.context));
  // A program outside the installation folder must not change the answer from no to yes.
  run_copy(other, "quillet");
  EXPECT_FALSE(*find_desktop_app(setup.context));
  const pid_t desktop = run_copy(machine.install, "quillet");
  EXPECT_TRUE(*find_desktop_app(setup.context));
  EXPECT_FALSE(TempMachine::child_ended(desktop)) << "finding ends nothing";
}

// Neither file exists, so the exclusive open reports not found, which passes at once without a
// retry.
TEST_F(DesktopAppTest, MissingProgramsCountAsFree) {
  EXPECT_TRUE(stop_desktop_app(setup.context));
  EXPECT_TRUE(setup.sleeps.empty());
}

TEST_F(DesktopAppTest, AHeldFileIsRetriedUntilTheDeadline) {
  // The launcher's file is present but free, so the check has to go on to the second file and name
  // that one.
  testing::write_file(machine.install / "ardenix", "x", testing::kProgramMode);
  testing::write_file(machine.install / "quillet", "x", testing::kProgramMode);
  // Another program keeps the file open for the whole time.
  const int held = ::open((machine.install / "quillet").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The child inherits the open descriptor and keeps it, since O_CLOEXEC closes it only on exec
  // and the child never executes anything. Once the parent closes its own copy, the file is held
  // by another process alone.
  const pid_t holder = fork();
  if (holder == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  ::close(held);
  // Returns quickly although the deadline is 30 s, because sleeping only moves the manual clock.
  const auto result = stop_desktop_app(setup.context);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(result.code(), "fileSharingViolation");
  EXPECT_EQ(setup.output.err, "Windows reported a sharing violation for " +
                                  (machine.install / "quillet").string() + " (Win32 error 32)\n");
  // 30,000 ms in steps of 250 ms makes 120 sleeps. The pass after the last one finds the clock
  // exactly at the deadline, which counts as reached, and reports the failure.
  EXPECT_EQ(setup.sleeps, std::vector<milliseconds>(120, milliseconds(250)));
}

TEST_F(DesktopAppTest, AFileFreedInTimeEndsTheRetries) {
  testing::write_file(machine.install / "quillet", "x", testing::kProgramMode);
  const int held = ::open((machine.install / "quillet").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t holder = fork();
  if (holder == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  ::close(held);
  // Replaces the sleep set up by the fixture, so it must record and advance the clock itself;
  // otherwise the deadline would never come.
  setup.context.sleep = [&](milliseconds d) {
    setup.sleeps.push_back(d);
    setup.clock.advance(d);
    // The holder is killed and also reaped, so its descriptor is surely closed before the next
    // pass tests the file.
    if (setup.sleeps.size() == 3) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  };
  EXPECT_TRUE(stop_desktop_app(setup.context)) << setup.output.err;
  // Passes one to three find the file busy and sleep; the fourth finds it free.
  EXPECT_EQ(setup.sleeps.size(), 3u);
}

TEST_F(DesktopAppTest, ARunningProgramFileIsBusyUntilItsProcessEnds) {
  const auto program = other / "quillet";
  // Nothing but the running process uses this file, so being executed is enough to make it busy.
  run_copy(other, "quillet");
  EXPECT_EQ(platform::check_exclusive_write_open(program), platform::kErrorSharingViolation);
  EXPECT_EQ(platform::check_exclusive_write_open(other / "absent"), platform::kErrorFileNotFound);
  // A missing folder on the way gives the same error as a missing file. Only a path that goes
  // through something that is not a folder, as below, gives "path not found"; stop_desktop_app
  // takes both as free.
  EXPECT_EQ(platform::check_exclusive_write_open(other / "absent" / "x"),
            platform::kErrorFileNotFound);
  EXPECT_EQ(platform::check_exclusive_write_open("/etc/passwd/x"), platform::kErrorPathNotFound);
}

}  // namespace
}  // namespace ovrim::service
