// The setup verbs against the stand-in service manager, with real service processes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/detached_spawn.hpp"
#include "platform/linux/service_config_file.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/linux/linux_test_support.hpp"
#include "service/cli/service_registration.hpp"
#include "service/cli/uninstall_service.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;
using testing::read_text;
using testing::TempMachine;

// Spells out the whole config.json byte for byte, so a change in key order, spacing or a default
// fails the comparison. Both parameters are pasted in unescaped, so the caller must pass them
// already in JSON form: the account NT AUTHORITY\LocalService has to arrive with its backslash
// doubled.
std::string expected_config(const std::string& binary, const std::string& account) {
  return R"({"binaryPath":")" + binary +
         R"(","arguments":[],"displayName":"Ovrim VPN routing service",)"
         R"("description":"Ovrim VPN protected network routing and signed application updates.",)"
         R"("startType":"auto","account":")" +
         account +
         R"(","failureActions":{"resetPeriodSeconds":60,"actions":[)"
         R"({"type":"restart","delayMs":1000},{"type":"restart","delayMs":5000},)"
         R"({"type":"restart","delayMs":10000}],"nonCrashFailures":false}})";
}

class StandInInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
    program = machine.install_fake_service();
    // The lambda reads the member when it is called, not here, so a test may still point program
    // at another file after SetUp.
    setup.context.validate_install = [this]() -> common::Result<fs::path> { return program; };
  }

  // Real waiting for the real service process, bounded.
  void wait_for_real() {
    // Sleeps 50 ms whatever length is asked for. At one sleep per poll, the 200 polls below allow
    // about 10 seconds for a shell script to start or stop.
    setup.context.sleep = [](milliseconds) { ::usleep(50000); };
    setup.context.limits.start_polls = 200;
    setup.context.limits.main_stop_polls = 200;
  }

  // Needs both the RUNNING line and a live process, because the status file keeps its last line
  // when a service dies without reporting.
  bool service_runs() {
    const auto line = machine.status("OvrimVPN");
    return line && line->state == platform::ServiceRunState::kRunning &&
           platform::linux_impl::process_is_running(static_cast<pid_t>(line->pid));
  }

  // Declared first and so destroyed last: its destructor kills services still running and deletes
  // the folder tree.
  TempMachine machine;
  testing::TestSetup setup;
  fs::path program;
};

TEST_F(StandInInstallTest, InstallRegistersStartsAndProtectsTheData) {
  wait_for_real();
  ASSERT_TRUE(install_service(setup.context)) << setup.output.err;
  EXPECT_EQ(setup.output.err, "");
  EXPECT_EQ(read_text(machine.root / "services" / "OvrimVPN" / "config.json"),
            expected_config(program.string(), "LocalSystem"));
  EXPECT_TRUE(service_runs());
  // Compares for equality with 0700, so a single group or others bit fails the test.
  EXPECT_EQ(fs::status(machine.data).permissions(), fs::perms::owner_all);
}

TEST_F(StandInInstallTest, InstallOverAnOlderRegistrationRewritesItAndKeepsTheAccount) {
  wait_for_real();
  // A registration written by hand, with no service process behind it. Its program, names and
  // start type must all be replaced; the account alone has to survive.
  fs::create_directories(machine.root / "services" / "OvrimVPN");
  platform::linux_impl::StoredServiceConfig old;
  old.binary_path = "/bin/false";
  old.display_name = "Old name";
  old.description = "old";
  old.start_type = platform::ServiceStartType::kDisabled;
  old.account = "NT AUTHORITY\\LocalService";
  ASSERT_TRUE(platform::linux_impl::write_service_config(
      machine.root / "services" / "OvrimVPN" / "config.json", old));
  ASSERT_TRUE(install_service(setup.context)) << setup.output.err;
  // The four backslashes are two in the string, which is JSON for the single one stored above.
  EXPECT_EQ(read_text(machine.root / "services" / "OvrimVPN" / "config.json"),
            expected_config(program.string(), "NT AUTHORITY\\\\LocalService"));
  EXPECT_TRUE(service_runs());
}

TEST_F(StandInInstallTest, AServiceThatNeverReportsTimesOut) {
  // Only the mode file changes the script's behaviour: it now turns into a plain sleep and never
  // writes a status line.
  machine.install_fake_service("pending");
  const auto result = install_service(setup.context);
  EXPECT_EQ(result.code(), "serviceUnavailable");
  EXPECT_EQ(setup.output.err, "install: service startup timed out\n");
  // Without wait_for_real the test setup's own sleep is in place and records each request: 80
  // polls of 250 ms, or 20 seconds that the test does not spend.
  EXPECT_EQ(setup.sleeps, std::vector<milliseconds>(80, milliseconds(250)));
  const auto line = machine.status("OvrimVPN");
  ASSERT_TRUE(line);
  // The script wrote nothing in this mode, so this line comes from the side that started it.
  EXPECT_EQ(line->state, platform::ServiceRunState::kStartPending);
}

TEST_F(StandInInstallTest, AServiceThatStopsWhileStartingIsReported) {
  wait_for_real();
  machine.install_fake_service("fail");
  EXPECT_EQ(install_service(setup.context).code(), "serviceUnavailable");
  // The 3 is the exit code the script puts in its STOPPED line, carried through to the message.
  EXPECT_EQ(setup.output.err, "install: service stopped during startup: Win32(3)\n");
}

TEST_F(StandInInstallTest, AProgramThatCannotRunFailsTheStart) {
  // No file exists there, yet validate_install still returns the path, so the failure comes from
  // the start step and not from the validation.
  program = machine.install / "missing";
  EXPECT_EQ(install_service(setup.context).code(), "serviceUnavailable");
  EXPECT_EQ(setup.output.err, "install: start service: IO error in winapi call\n");
}

TEST_F(StandInInstallTest, RepairRestartsTheService) {
  wait_for_real();
  ASSERT_TRUE(install_service(setup.context));
  // Copied now, since the restarted service replaces the status line.
  const auto first = machine.status("OvrimVPN")->pid;
  ASSERT_TRUE(repair_service(setup.context)) << setup.output.err;
  EXPECT_TRUE(service_runs());
  EXPECT_NE(machine.status("OvrimVPN")->pid, first);
  // Together with the new number above, this shows that the old process ended and was not just
  // left behind.
  EXPECT_FALSE(platform::linux_impl::process_is_running(static_cast<pid_t>(first)));
}

TEST_F(StandInInstallTest, UninstallRemovesEverythingAndASecondRunSucceeds) {
  wait_for_real();
  ASSERT_TRUE(install_service(setup.context));
  const auto pid = machine.status("OvrimVPN")->pid;
  // Puts a file in the data folder, so removing it has to work on a folder that is not empty.
  std::ofstream(machine.data / "state.json") << "{}";
  ASSERT_TRUE(uninstall_service(setup.context)) << setup.output.err;
  EXPECT_FALSE(platform::linux_impl::process_is_running(static_cast<pid_t>(pid)));
  EXPECT_FALSE(fs::exists(machine.root / "services" / "OvrimVPN"));
  EXPECT_FALSE(fs::exists(machine.data));
  // With registration and data already gone, a repeated run must succeed and add nothing to the
  // error output.
  ASSERT_TRUE(uninstall_service(setup.context)) << setup.output.err;
  EXPECT_EQ(setup.output.err, "");
}

TEST_F(StandInInstallTest, AnUnprotectedDataFolderStays) {
  wait_for_real();
  ASSERT_TRUE(install_service(setup.context));
  // Opens the folder to everyone (0777), which the uninstall must refuse to delete from.
  fs::permissions(machine.data, fs::perms::all);
  EXPECT_EQ(uninstall_service(setup.context).code(), "uninstallFailed");
  EXPECT_EQ(setup.output.err, "validate service data permissions: permissionDenied\n");
  EXPECT_TRUE(fs::exists(machine.data));
  // The refusal concerns the data alone: the registration is gone all the same.
  EXPECT_FALSE(fs::exists(machine.root / "services" / "OvrimVPN"));
}

TEST_F(StandInInstallTest, LinksInTheDataFolderAreNotFollowed) {
  wait_for_real();
  ASSERT_TRUE(install_service(setup.context));
  fs::create_directories(machine.root / "elsewhere");
  std::ofstream(machine.root / "elsewhere" / "keep") << "x";
  // A recursive delete has to remove this link itself. Following it would empty the folder outside
  // the data folder, which the check on keep would show.
  fs::create_directory_symlink(machine.root / "elsewhere", machine.data / "routing");
  ASSERT_TRUE(uninstall_service(setup.context)) << setup.output.err;
  EXPECT_FALSE(fs::exists(machine.data));
  EXPECT_TRUE(fs::exists(machine.root / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace ovrim::service
