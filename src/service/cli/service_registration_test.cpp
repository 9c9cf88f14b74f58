/*
 * Runs install_service and repair_service against a fake service manager and checks the printed
 * lines, code words, sleeps and recorded calls. The fixture fills the setup context with steps
 * that fail when one of its optional error members is set, and with an opener for the fake
 * machine. A fake service answers status queries from a script: each query takes the next status
 * and the last one repeats, so a script has to count the one query before the start as well as the
 * polls after it.
 */
#include "service/cli/service_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/product_folders.hpp"
#include "service/cli/cli_test_support.hpp"
#include "service/cli/fake_service_manager.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
using platform::ServiceProcessStatus;
using std::chrono::milliseconds;
using testing::FakeMachine;
using testing::FakeService;

constexpr ServiceProcessStatus kStopped{platform::kStateStopped, 0, 0, 0};
constexpr ServiceProcessStatus kPending{platform::kStateStartPending, 0, 0, 42};
constexpr ServiceProcessStatus kRunning{platform::kStateRunning, 0, 0, 42};

class ServiceRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = setup.context;
    // The lambdas read the error members when called, not when set up, so a test can set or clear
    // a failure between two runs.
    c.validate_install = [this]() -> common::Result<fs::path> {
      if (validate_error) return common::make_error(*validate_error);
      return program;
    };
    c.data_dir = [this]() -> common::Result<fs::path> {
      if (data_error) return common::make_error(*data_error);
      return fs::path("data");
    };
    c.create_protected_directory = [this](const fs::path& folder) -> common::Status {
      // Recorded before the error is considered, so a refused folder is in the list too.
      protected_folders.push_back(folder);
      if (protect_error) return common::make_error(*protect_error);
      return {};
    };
    c.open_service_manager = machine.opener();
  }

  // at() throws when the service is not registered, where operator[] would quietly add an empty
  // one.
  FakeService& main_service() { return machine.services.at("OvrimVPN"); }

  // Another run with the same installation steps against its own machine.
  void share_steps(testing::TestSetup& other, FakeMachine& other_machine) {
    // The copied steps still refer to this fixture's error members and folder list; the service
    // manager is what differs.
    other.context.validate_install = setup.context.validate_install;
    other.context.data_dir = setup.context.data_dir;
    other.context.create_protected_directory = setup.context.create_protected_directory;
    other.context.open_service_manager = other_machine.opener();
  }

  void expect_current_registration(const FakeService& service) {
    EXPECT_EQ(service.registration.command_line, "\"" + platform::path_text(program) + "\"");
    EXPECT_EQ(service.registration.display_name, "Ovrim VPN routing service");
    EXPECT_EQ(service.registration.start_type, platform::ServiceStartType::kAuto);
    EXPECT_EQ(service.description,
              "Ovrim VPN protected network routing and signed application updates.");
  }
  void add_main_service(std::deque<ServiceProcessStatus> statuses) {
    FakeService service;
    // Each value differs from what an install writes, so a field that is not rewritten shows up in
    // expect_current_registration.
    service.registration = {"old.exe", "Old name", platform::ServiceStartType::kDemand};
    service.description = "old";
    service.statuses = std::move(statuses);
    machine.services["OvrimVPN"] = service;
  }

  testing::TestSetup setup;
  FakeMachine machine;
  fs::path program = platform::path_from_text("C:\\Program Files\\OvrimVPN\\tormane.exe");
  std::optional<std::string> validate_error;
  std::optional<std::string> data_error;
  std::optional<std::string> protect_error;
  std::vector<fs::path> protected_folders;
};

TEST_F(ServiceRegistrationTest, AFirstInstallCreatesDescribesAndStartsTheService) {
  ASSERT_TRUE(install_service(setup.context));
  auto& service = main_service();
  expect_current_registration(service);
  ASSERT_TRUE(service.failure_actions);
  EXPECT_EQ(service.failure_actions->reset_period_s, 60u);
  ASSERT_EQ(service.failure_actions->actions.size(), 3u);
  const std::uint32_t delays[] = {1000, 5000, 10000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(service.failure_actions->actions[i].restart);
    EXPECT_EQ(service.failure_actions->actions[i].delay_ms, delays[i]);
  }
  EXPECT_EQ(service.starts, 1);
  // The manager is opened once, with connect (0x0001) and create service (0x0002).
  EXPECT_EQ(machine.manager_access, std::vector<std::uint32_t>{0x0003});
  EXPECT_EQ(protected_folders, std::vector<fs::path>{"data"});
  // One record, since the started and finished records come from run_verbs, which this test does
  // not go through.
  ASSERT_EQ(setup.journal->records.size(), 1u);
  EXPECT_EQ(setup.journal->records[0].event, connection::journal::ServiceEventKind::nativeStage);
  EXPECT_EQ(setup.journal->records[0].action, "setup");
  EXPECT_EQ(setup.output.err, "");
}

TEST_F(ServiceRegistrationTest, AnExistingRegistrationIsRewrittenWhole) {
  // The query before the start takes kStopped; the polls take the other three, and the two pending
  // answers cost one sleep of 250 ms each.
  add_main_service({kStopped, kPending, kPending, kRunning});
  ASSERT_TRUE(install_service(setup.context));
  auto& service = main_service();
  expect_current_registration(service);
  EXPECT_TRUE(service.failure_actions);
  EXPECT_EQ(std::count(machine.calls.begin(), machine.calls.end(), "create OvrimVPN"), 0);
  EXPECT_EQ(service.starts, 1);
  EXPECT_EQ(setup.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(250)}));
}

TEST_F(ServiceRegistrationTest, ARunningServiceIsNotStartedAgain) {
  // The repeated kRunning answers both the query that decides about starting and the first poll,
  // so nothing sleeps.
  add_main_service({kRunning});
  ASSERT_TRUE(install_service(setup.context));
  EXPECT_EQ(main_service().starts, 0);
  EXPECT_TRUE(setup.sleeps.empty());
}

TEST_F(ServiceRegistrationTest, AServiceStuckStartingTimesOutAfterEightyPolls) {
  // kStopped is used up before the start; kPending then repeats for the 80 polls, which would be
  // 20 s on a real clock.
  add_main_service({kStopped, kPending});
  const auto result = install_service(setup.context);
  EXPECT_EQ(result.code(), "serviceUnavailable");
  EXPECT_EQ(setup.output.err, "install: service startup timed out\n");
  EXPECT_EQ(setup.sleeps, std::vector<milliseconds>(80, milliseconds(250)));
  EXPECT_EQ(main_service().queries, 1 + 80);
}

TEST_F(ServiceRegistrationTest, AServiceThatStopsWhileStartingNamesItsExitCode) {
  struct Case {
    ServiceProcessStatus status;
    const char* line;
  };
  // 1066 makes the service's own code 5 the one shown, a paused service gets the stopped line with
  // its code 0, and 9 is outside the documented states and is named as a number.
  const Case cases[] = {
      {{platform::kStateStopped, 1066, 5, 0},
       "install: service stopped during startup: ServiceSpecific(5)\n"},
      {{platform::kStateStopped, 1067, 0, 0},
       "install: service stopped during startup: Win32(1067)\n"},
      {{platform::kStatePaused, 0, 0, 0}, "install: service stopped during startup: Win32(0)\n"},
      {{9, 0, 0, 0}, "install: query startup: invalid service status value 9\n"},
  };
  for (const auto& c : cases) {
    testing::TestSetup fresh;
    FakeMachine local;
    share_steps(fresh, local);
    FakeService service;
    service.statuses = {kStopped, kPending, c.status};
    local.services["OvrimVPN"] = service;
    EXPECT_EQ(install_service(fresh.context).code(), "serviceUnavailable");
    EXPECT_EQ(fresh.output.err, c.line);
  }
}

TEST_F(ServiceRegistrationTest, EachFailingStepPrintsItsLine) {
  struct Case {
    const char* call;  // "manager", "open", "create" or a service call
    const char* line;
    const char* word;
  };
  const Case cases[] = {
      {"manager", "install: open service manager: approvalRequired\n", "approvalRequired"},
      {"open", "install: open service: IO error in winapi call\n", "serviceUnavailable"},
      {"create", "install: create service: IO error in winapi call\n", "serviceUnavailable"},
      {"change", "install: configure service: IO error in winapi call\n", "serviceUnavailable"},
      {"describe", "install: describe service: IO error in winapi call\n", "serviceUnavailable"},
      {"failure", "install: configure failure actions: IO error in winapi call\n",
       "serviceUnavailable"},
      {"query", "install: query service: IO error in winapi call\n", "serviceUnavailable"},
      {"start", "install: start service: IO error in winapi call\n", "serviceUnavailable"},
  };
  for (const auto& c : cases) {
    testing::TestSetup fresh;
    FakeMachine local;
    share_steps(fresh, local);
    const std::string call = c.call;
    if (call == "manager") local.manager_error = platform::kErrorAccessDenied;
    if (call == "open") local.open_errors["OvrimVPN"] = platform::kErrorAccessDenied;
    if (call == "create") local.create_error = platform::kErrorAccessDenied;
    // The remaining cases need a registered service to fail on. The create case must not have one,
    // or the open would succeed and nothing would be created. The query error hits the query
    // before the start, hence the line "query service" and not "query startup". The start case
    // relies on a default FakeService not reporting running.
    if (call != "create" && call != "manager" && call != "open") {
      FakeService service;
      service.errors[call] = platform::kErrorAccessDenied;
      local.services["OvrimVPN"] = service;
    }
    EXPECT_EQ(install_service(fresh.context).code(), c.word) << c.call;
    EXPECT_EQ(fresh.output.err, c.line);
  }
}

TEST_F(ServiceRegistrationTest, AFailedQueryWhileStartingIsReported) {
  add_main_service({kStopped});
  // Queries count from 1: the second is the first poll after the start, so the line names "query
  // startup" instead of "query service".
  main_service().failing_query = 2;  // the one before the start succeeds
  EXPECT_EQ(install_service(setup.context).code(), "serviceUnavailable");
  EXPECT_EQ(setup.output.err, "install: query startup: IO error in winapi call\n");
}

TEST_F(ServiceRegistrationTest, FailuresBeforeTheServiceManager) {
  // The three errors are tried in the order of the install's steps, each cleared before the next
  // so that a later step is reached.
  validate_error = "permissionDenied";
  EXPECT_EQ(install_service(setup.context).code(), "permissionDenied");
  EXPECT_EQ(setup.output.err, "install: validate executable: permissionDenied\n");
  validate_error.reset();
  setup.output.err.clear();
  data_error = "storageUnavailable";
  // A failure to find the data folder gives its code word without a printed line.
  EXPECT_EQ(install_service(setup.context).code(), "storageUnavailable");
  EXPECT_EQ(setup.output.err, "");
  data_error.reset();
  protect_error = "permissionDenied";
  EXPECT_EQ(install_service(setup.context).code(), "permissionDenied");
  EXPECT_EQ(setup.output.err, "install: protect service data: permissionDenied\n");
  // Checked once for the three runs: none got as far as the journal record or the service manager.
  EXPECT_TRUE(setup.journal->records.empty());
  EXPECT_TRUE(machine.calls.empty());
}

TEST_F(ServiceRegistrationTest, TheImagePathIsQuotedOnlyWhenItNeedsIt) {
  EXPECT_EQ(
      service_registration(platform::path_from_text("C:\\OvrimVPN\\tormane.exe")).command_line,
      platform::path_text(platform::path_from_text("C:\\OvrimVPN\\tormane.exe")));
  EXPECT_EQ(service_registration(platform::path_from_text("C:\\Program Files\\tormane.exe"))
                .command_line.front(),
            '"');
}

TEST_F(ServiceRegistrationTest, RepairWaitsForNoUpdateThenStopsAndInstalls) {
  machine.services["OvrimVPNUpdater"] = FakeService{};
  add_main_service({kRunning});
  EXPECT_EQ(repair_service(setup.context).code(), "busy");
  EXPECT_EQ(setup.output.err, "repair: an update is still being installed\n");
  for (const auto& call : machine.calls) EXPECT_EQ(call.find("OvrimVPN "), std::string::npos);

  machine.services.erase("OvrimVPNUpdater");
  machine.calls.clear();
  setup.output.err.clear();
  // The script goes through a whole repair: running, stop pending, stopped, then start pending and
  // running again.
  main_service().statuses = {kRunning, kRunning, {platform::kStateStopPending, 0, 0, 42},
                             kStopped, kStopped, kPending,
                             kRunning};
  ASSERT_TRUE(repair_service(setup.context));
  EXPECT_EQ(main_service().stops, 1);
  EXPECT_EQ(main_service().starts, 1);
  EXPECT_EQ(setup.output.err, "");

  // Running again so that there is a service to stop; the refused stop ends the repair with its
  // own code word, before any install line.
  main_service().statuses = {kRunning};
  main_service().errors["stop"] = platform::kErrorAccessDenied;
  EXPECT_EQ(repair_service(setup.context).code(), "serviceUnavailable");
  EXPECT_EQ(setup.output.err, "repair: stop service: serviceUnavailable\n");
}

}  // namespace
}  // namespace ovrim::service
