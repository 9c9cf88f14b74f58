// "--prepare-uninstall" with a real clean-up program and the stand-in service manager.
#include <gtest/gtest.h>

#include "platform/linux/detached_spawn.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/linux/linux_test_support.hpp"
#include "service/cli/prepare_uninstall.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;
using testing::read_text;
using testing::TempMachine;
using testing::write_file;

// The desktop program's clean-up mode: it notes who ran it, where and how, then ends with the
// code written in "cleanup-code" beside it, or hangs for the word "hang".
constexpr const char* kCleanupScript = R"SH(#!/bin/sh
printf '%s %s %s\n' "$(id -u)" "$PWD" "$*" > "$OVRIM_ROOT/proof/ran"
code=$(cat "$(dirname "$0")/cleanup-code")
if [ "$code" = hang ]; then echo $$ > "$OVRIM_ROOT/proof/pid"; exec sleep 600; fi
exit "$code"
)SH";

// Expected after the failure's own line whenever the service came back, so the comparisons also
// fix the order of the two lines.
constexpr const char* kRestarted =
    "The installation was left in place and its background service restarted.\n";

class PrepareUninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
    program = machine.install_fake_service();
    // Only its protection matters here, as the clean-up is run from quillet.
    write_file(machine.install / "ardenix", "#!/bin/sh\n", testing::kProgramMode);
    write_file(machine.install / "quillet", kCleanupScript, testing::kProgramMode);
    fs::create_directories(machine.root / "proof");
    // The clean-up may run as user 1001 and writes its notes here, while the folders around it are
    // writable by their owner alone.
    fs::permissions(machine.root / "proof", fs::perms::all);
    auto& c = setup.context;
    // Counts down the validations that may still succeed. With 1 left, the first call passes and
    // brings it to 0, and the second fails; with 0 the very first call fails.
    c.validate_install = [this]() -> common::Result<fs::path> {
      if (validations_left-- <= 0) return common::make_error("permissionDenied");
      return program;
    };
    c.install_dir = [this]() -> common::Result<fs::path> { return machine.install; };
    c.sleep = [](milliseconds) { ::usleep(50000); };
    c.limits.start_polls = 200;
    c.limits.main_stop_polls = 200;
  }

  // Written beside the script, which reads it afresh on each run. The mode lets other users read
  // it too, as the script may not run as root.
  void cleanup_code(const std::string& code) {
    write_file(machine.install / "cleanup-code", code, testing::kProgramMode);
  }

  // Gives user number, working folder and arguments on one line, or empty text if the clean-up
  // never ran.
  std::string ran() { return read_text(machine.root / "proof" / "ran"); }

  TempMachine machine;
  testing::TestSetup setup;
  fs::path program;
  // More than any test uses, so validation succeeds unless a test lowers it.
  int validations_left = 1000;
};

TEST_F(PrepareUninstallTest, TheCleanUpsExitCodeDecides) {
  struct Case {
    const char* code;
    const char* line;
  };
  const Case cases[] = {
      {"0", ""},
      {"2", "remove account data: could not turn off starting the app at sign-in\n"},
      {"3", "remove account data: could not find the user's local app data folder\n"},
      {"4",
       "remove account data: the app data folder is redirected or not a folder; it was "
       "left unchanged\n"},
      {"5", "remove account data: could not delete the saved account files\n"},
      {"7", "remove account data: cleanup exited with code 7\n"},
  };
  // The cases share one machine. The first finds no service registered and leaves none; each
  // failing case then registers and starts it again, so the following one has a running service to
  // stop.
  for (const auto& c : cases) {
    // The output adds up over calls, so it is emptied to compare one case at a time.
    setup.output.err.clear();
    cleanup_code(c.code);
    const auto result = prepare_uninstall(setup.context);
    const std::string code = c.code;
    if (code == "0") {
      EXPECT_TRUE(result) << setup.output.err;
      EXPECT_EQ(setup.output.err, "");
    } else {
      EXPECT_EQ(result.code(), "uninstallFailed");
      EXPECT_EQ(setup.output.err, std::string(c.line) + kRestarted);
      const auto line = machine.status("OvrimVPN");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->state, platform::ServiceRunState::kRunning);
    }
    // There is no sessions file here, so the clean-up runs as root, user 0, in the installation
    // folder.
    EXPECT_EQ(ran(), "0 " + machine.install.string() + " --cleanup-for-uninstall\n");
  }
}

TEST_F(PrepareUninstallTest, TheCleanUpRunsAsTheDesktopUser) {
  // Two sessions, of which the active one has to be chosen although the disconnected one stands
  // first. Its user, 1001, must then show up in the script's note.
  write_file(machine.root / "sessions", "3 1000 disconnected\n1 1001 active\n",
             testing::kProgramMode);
  cleanup_code("0");
  ASSERT_TRUE(prepare_uninstall(setup.context)) << setup.output.err;
  EXPECT_EQ(ran(), "1001 " + machine.install.string() + " --cleanup-for-uninstall\n");
}

TEST_F(PrepareUninstallTest, AHungCleanUpIsEndedAtTheLimit) {
  // Long enough for a loaded machine to start the clean-up and let it write its process number.
  setup.context.limits.cleanup_wait = milliseconds(3000);
  cleanup_code("hang");
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  // The text says 30 seconds even with this 3-second limit, because await_cleanup prints a fixed
  // string.
  EXPECT_EQ(
      setup.output.err,
      std::string("remove account data: cleanup did not finish within 30 seconds\n") + kRestarted);
  // The script notes its number and then replaces itself with sleep by exec, so the number still
  // belongs to the hanging process. Left alone, that would run for 600 seconds and fail the check
  // below.
  const auto pid = std::stoi(read_text(machine.root / "proof" / "pid"));
  EXPECT_FALSE(platform::linux_impl::process_is_running(pid));
}

TEST_F(PrepareUninstallTest, AFailedRestartIsSaidAndTheFailureKept) {
  cleanup_code("3");
  validations_left = 1;  // the restart's own check fails
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  // Three lines in order: the clean-up's failure, the line install_service prints about its own
  // failed check, and the summary. The returned code stays that of the clean-up.
  EXPECT_EQ(setup.output.err,
            "remove account data: could not find the user's local app data folder\n"
            "install: validate executable: permissionDenied\n"
            "The installation was left in place, but its background service could not be "
            "restarted.\n");
}

TEST_F(PrepareUninstallTest, AnUnprotectedAppIsNotRun) {
  cleanup_code("0");
  // Write access for everyone makes the path check fail before anything is started. The service
  // has been stopped by then, which is why the restart line is expected.
  fs::permissions(machine.install / "quillet", fs::perms::all);
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  EXPECT_EQ(setup.output.err,
            std::string("validate the installed app: permissionDenied\n") + kRestarted);
  EXPECT_FALSE(fs::exists(machine.root / "proof" / "ran"));
}

TEST_F(PrepareUninstallTest, ACleanUpThatCannotStartIsReported) {
  cleanup_code("0");
  // Mode 0640 gives nobody write access beyond the owner, so the protection check passes, but
  // without an execute bit even root cannot start the file. That surfaces as Win32 error 5, access
  // denied.
  fs::permissions(machine.install / "quillet",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  EXPECT_EQ(setup.output.err, std::string("start cleanup process: Win32 error 5\n") + kRestarted);

  // As the desktop user the start fails in its own step, with no fallback.
  write_file(machine.root / "sessions", "1 1001 active\n", testing::kProgramMode);
  setup.output.err.clear();
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  EXPECT_EQ(setup.output.err,
            std::string("start cleanup as the desktop user: Win32 error 5\n") + kRestarted);
}

TEST_F(PrepareUninstallTest, EarlyFailuresLeaveTheServiceAlone) {
  validations_left = 0;
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  // No restart line follows: the service had not been stopped yet, so there was nothing to bring
  // back.
  EXPECT_EQ(setup.output.err, "validate the installation: permissionDenied\n");

  validations_left = 1000;
  setup.output.err.clear();
  // A config.json for the updater, without a status file or a process, is enough to count as an
  // update in progress.
  fs::create_directories(machine.root / "services" / "OvrimVPNUpdater");
  write_file(machine.root / "services" / "OvrimVPNUpdater" / "config.json",
             R"({"binaryPath":"/bin/true","arguments":[],"displayName":"u","description":"",)"
             R"("startType":"demand","account":"LocalSystem","failureActions":)"
             R"({"resetPeriodSeconds":0,"actions":[],"nonCrashFailures":false}})",
             testing::kProgramMode);
  EXPECT_EQ(prepare_uninstall(setup.context).code(), "uninstallFailed");
  EXPECT_EQ(setup.output.err,
            "check for updates in progress: an update is still being installed; wait for it to "
            "finish\n");
  // Covers both attempts above, neither of which may get as far as the clean-up.
  EXPECT_FALSE(fs::exists(machine.root / "proof" / "ran"));
}

}  // namespace
}  // namespace ovrim::service
