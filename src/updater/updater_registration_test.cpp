/*
 * Checks how the updater's service registration is recognised as the system's own, which restart
 * policy it gets, and how it is disabled and opened. The disable and open tests mostly use a
 * FakeMachine: they set its registration, statuses and errors, then look at the code word returned
 * or at the changed registration. The ownership test starts from an accepted configuration and
 * alters it case by case. The last two tests take the worker path from a simulated update root,
 * and the final one goes through the platform's service manager instead of the fake.
 */
#include "updater/updater_registration.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/service_control.hpp"
#include "service/cli/fake_service_manager.hpp"

#ifndef _WIN32
#include <unistd.h>

#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

namespace fs = std::filesystem;
using service::testing::FakeMachine;

// Gives the registration that the ownership check accepts, so a failing case below points at the
// one field it touched.
platform::ServiceConfig own_config(const fs::path& worker) {
  return platform::ServiceConfig{platform::kServiceWin32OwnProcess, 2, updater_command_line(worker),
                                 "LocalSystem", std::string(kUpdaterDisplayName)};
}

TEST(UpdaterRegistration, OwnershipRules) {
  const fs::path worker = fs::path("/data/OvrimVPN/update") / "worker.exe";
  const std::string path = worker.string();
  struct Case {
    const char* what;
    // The path comes in as a parameter because a lambda converts to a plain function pointer only
    // when it captures nothing.
    void (*change)(platform::ServiceConfig&, const std::string& path);
    bool own;
  };
  const Case cases[] = {
      {"as created", [](platform::ServiceConfig&, const std::string&) {}, true},
      {"unquoted path",
       [](platform::ServiceConfig& c, const std::string& p) {
         c.command_line = p + " --apply-update";
       },
       true},
      {"quoted argument and white space around",
       [](platform::ServiceConfig& c, const std::string& p) {
         // Quotes and outer white space must not count: this text has to be read as the same
         // program and single argument as the unquoted form.
         c.command_line = " \t\"" + p + "\" \"--apply-update\"\r\n";
       },
       true},
      {"path in other letter case",
       [](platform::ServiceConfig& c, const std::string& p) {
         // Letter case is ignored for the program path but not for the argument, which is refused
         // in capitals further down.
         std::string upper = p;
         for (char& ch : upper)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c.command_line = "\"" + upper + "\" --apply-update";
       },
       true},
      {"another program",
       [](platform::ServiceConfig& c, const std::string&) {
         c.command_line = "\"/data/OvrimVPN/update/other.exe\" --apply-update";
       },
       false},
      {"another argument",
       [](platform::ServiceConfig& c, const std::string& p) { c.command_line = p + " --install"; },
       false},
      {"an extra argument",
       [](platform::ServiceConfig& c, const std::string& p) {
         c.command_line = p + " --apply-update --now";
       },
       false},
      {"argument in capitals",
       [](platform::ServiceConfig& c, const std::string& p) {
         c.command_line = p + " --APPLY-UPDATE";
       },
       false},
      {"no argument",
       [](platform::ServiceConfig& c, const std::string& p) { c.command_line = "\"" + p + "\""; },
       false},
      {"system account by its other name",
       [](platform::ServiceConfig& c, const std::string&) { c.account = "nt authority\\system"; },
       true},
      {"another account",
       [](platform::ServiceConfig& c, const std::string&) {
         c.account = "NT AUTHORITY\\LocalService";
       },
       false},
      {"disabled", [](platform::ServiceConfig& c, const std::string&) { c.start_type = 4; }, true},
      {"demand start", [](platform::ServiceConfig& c, const std::string&) { c.start_type = 3; },
       false},
      {"shared process",
       [](platform::ServiceConfig& c, const std::string&) { c.service_type = 0x20; }, false},
  };
  for (const auto& c : cases) {
    auto config = own_config(worker);
    c.change(config, path);
    EXPECT_EQ(is_own_updater_registration(config, worker), c.own) << c.what;
  }
}

// The first three failures restart the worker after 5, 15 and 60 seconds, and 86400 seconds are
// one day. The Windows service manager repeats the last action for later failures, so a restart as
// the fourth entry would let the restarts go on without end.
TEST(UpdaterRegistration, FailureActionsRestartThreeTimesWithinADay) {
  const auto actions = updater_failure_actions();
  EXPECT_EQ(actions.reset_period_s, 86400u);
  ASSERT_EQ(actions.actions.size(), 4u);
  const std::uint32_t delays[] = {5000, 15000, 60000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(actions.actions[i].restart);
    EXPECT_EQ(actions.actions[i].delay_ms, delays[i]);
  }
  EXPECT_FALSE(actions.actions[3].restart);
  // A failed run ends by reporting the service stopped with exit code 1, not by crashing; without
  // this flag such an end would not set off the restarts.
  EXPECT_TRUE(actions.on_error_stop);
}

// Whether the worker may be disabled depends on its state, its exit code and the journal's phase
// together. While rolling back, a stop with exit code 0 still gives "busy" and one with 1067
// allows it; while installing, a stop with 0 is enough. A state number outside the known ones is
// an error, not a stopped worker.
TEST(UpdaterRegistration, DisableOnlyAStoppedWorker) {
  struct Case {
    const char* what;
    platform::ServiceProcessStatus status;
    UpdatePhase phase;
    const char* code;  // nullptr: disabled
  };
  const Case cases[] = {
      {"running", {platform::kStateRunning, 0, 0, 7}, UpdatePhase::kInstalling, "busy"},
      {"stop pending", {platform::kStateStopPending, 0, 0, 7}, UpdatePhase::kInstalling, "busy"},
      {"stopped", {platform::kStateStopped, 0, 0, 0}, UpdatePhase::kInstalling, nullptr},
      {"rolling back, clean exit",
       {platform::kStateStopped, 0, 0, 0},
       UpdatePhase::kRollingBack,
       "busy"},
      {"rolling back, crashed",
       {platform::kStateStopped, 1067, 0, 0},
       UpdatePhase::kRollingBack,
       nullptr},
      {"state out of range", {9, 0, 0, 0}, UpdatePhase::kInstalling, "serviceUnavailable"},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    auto& service = machine.services["OvrimVPNUpdater"];
    service.registration = {"\"w.exe\" --apply-update", "d", platform::ServiceStartType::kAuto};
    service.statuses = {c.status};
    auto handle = machine.opener()(0).value()->open_service("OvrimVPNUpdater", 0).value();
    const auto outcome = disable_updater_service(*handle, c.phase);
    if (c.code == nullptr) {
      EXPECT_TRUE(outcome.ok()) << c.what;
      EXPECT_EQ(service.registration.start_type, platform::ServiceStartType::kDisabled) << c.what;
      // Disabling may change the start type alone, since the command line is what later proves
      // ownership.
      EXPECT_EQ(service.registration.command_line, "\"w.exe\" --apply-update") << c.what;
    } else {
      EXPECT_EQ(outcome.code(), c.code) << c.what;
      EXPECT_EQ(service.registration.start_type, platform::ServiceStartType::kAuto) << c.what;
    }
  }
}

TEST(UpdaterRegistration, DisableReportsManagerFailures) {
  FakeMachine machine;
  auto& service = machine.services["OvrimVPNUpdater"];
  service.errors["query"] = platform::kErrorAccessDenied;
  auto handle = machine.opener()(0).value()->open_service("OvrimVPNUpdater", 0).value();
  EXPECT_EQ(disable_updater_service(*handle, UpdatePhase::kInstalling).code(),
            "serviceUnavailable");
  // Replacing the whole map also clears the query error, so this call gets as far as the change.
  service.errors = {{"change", platform::kErrorAccessDenied}};
  EXPECT_EQ(disable_updater_service(*handle, UpdatePhase::kInstalling).code(),
            "serviceUnavailable");
  service.errors = {};
  // The first look finds the worker stopped and the next finds it starting, so a single stopped
  // reading does not settle the matter.
  service.statuses = {{platform::kStateStopped, 0, 0, 0}, {platform::kStateStartPending, 0, 0, 9}};
  EXPECT_EQ(disable_updater_service(*handle, UpdatePhase::kInstalling).code(), "busy");
}

#ifndef _WIN32
// Linux only: the expected worker path comes from the simulated machine root.

TEST(UpdaterRegistration, OpenAnswersByWhatIsRegistered) {
  testing::UpdateRoot root;
  const auto worker = root.update() / "worker.exe";
  FakeMachine machine;
  auto opened = open_updater_registration(machine.opener());
  ASSERT_TRUE(opened.ok());
  // Nothing registered is a success with a null handle, which callers must tell apart from an
  // error.
  EXPECT_EQ(*opened, nullptr);

  auto& service = machine.services["OvrimVPNUpdater"];
  service.registration = {updater_command_line(worker), "d", platform::ServiceStartType::kAuto};
  opened = open_updater_registration(machine.opener());
  ASSERT_TRUE(opened.ok());
  EXPECT_NE(*opened, nullptr);

  service.registration.command_line = updater_command_line(root.update() / "other.exe");
  EXPECT_EQ(open_updater_registration(machine.opener()).code(), "updateInvalid");

  // The faults pile up without being cleared: each new one strikes an earlier step, first reading
  // the configuration, then opening the service, then reaching the manager, and so hides those set
  // before.
  service.errors["config"] = platform::kErrorAccessDenied;
  EXPECT_EQ(open_updater_registration(machine.opener()).code(), "serviceUnavailable");
  machine.open_errors["OvrimVPNUpdater"] = platform::kErrorAccessDenied;
  EXPECT_EQ(open_updater_registration(machine.opener()).code(), "busy");
  machine.manager_error = platform::kErrorAccessDenied;
  EXPECT_EQ(open_updater_registration(machine.opener()).code(), "approvalRequired");
  // The query answers the same refusal by the manager with another code word than the open does.
  EXPECT_EQ(query_updater_registration(machine.opener()).code(), "serviceUnavailable");
}

TEST(UpdaterRegistration, StandInRegistrationReadsBackAsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
  testing::UpdateRoot root;
  const auto worker = root.update() / "worker.exe";
  {
    // The inner block drops the manager and the creation handle, so the checks after it read the
    // stored registration through new handles.
    auto manager =
        platform::open_service_manager(platform::kManagerConnect | platform::kManagerCreateService);
    ASSERT_TRUE(manager.ok());
    auto created =
        (*manager)->create_service(kUpdaterServiceName,
                                   {updater_command_line(worker), std::string(kUpdaterDisplayName),
                                    platform::ServiceStartType::kAuto},
                                   kUpdaterServiceRights);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(set_updater_failure_actions(**created).ok());
  }
  EXPECT_EQ(testing::updater_registered(), true);
  auto opened = open_updater_registration();
  ASSERT_TRUE(opened.ok()) << opened.error().detail;
  ASSERT_NE(*opened, nullptr);
  ASSERT_TRUE(disable_updater_service(**opened, UpdatePhase::kInstalling).ok());
  const auto config = (*opened)->query_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->start_type, 4u);
  EXPECT_EQ(config->command_line, updater_command_line(worker));
  EXPECT_EQ(config->display_name, kUpdaterDisplayName);
  // Still the system's own once disabled.
  EXPECT_NE(*open_updater_registration(), nullptr);
}
#endif

}  // namespace
}  // namespace ovrim::updater
