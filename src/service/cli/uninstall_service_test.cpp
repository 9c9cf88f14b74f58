/*
 * Checks uninstall_service step by step without touching real services or folders. UninstallRun
 * replaces the context's functions with ones that read its own fields, so a test first sets an
 * error or adds a fake service and then calls run. The outcome is judged by the returned code, the
 * text on the captured console, the state of the fake services and the recorded folder actions.
 */
#include "service/cli/uninstall_service.hpp"

#include <gtest/gtest.h>

#include "service/cli/cli_test_support.hpp"
#include "service/cli/fake_service_manager.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
using platform::ServiceProcessStatus;
using testing::FakeMachine;
using testing::FakeService;

constexpr ServiceProcessStatus kStoppedService{platform::kStateStopped, 0, 0, 0};
constexpr ServiceProcessStatus kRunningService{platform::kStateRunning, 0, 0, 7};

class ScriptedProtection final : public ProtectionRemoval {
 public:
  // Failing calls are counted too. uninstall_service prints the word "cleanupFailed" from its own
  // text and does not read this error's code, so changing the code here would not change the
  // expected line.
  common::Status remove_session_protection() override {
    ++calls;
    if (fails) return common::make_error("cleanupFailed");
    return {};
  }
  int calls = 0;
  bool fails = false;
};

// Uninstall against a machine held in memory; the data folder is a name only.
struct UninstallRun {
  testing::TestSetup setup;
  FakeMachine machine;
  // Shared with the context, so a test can set fails or read calls on the same object the
  // uninstall uses.
  std::shared_ptr<ScriptedProtection> protection = std::make_shared<ScriptedProtection>();
  std::optional<std::string> validate_error;
  std::optional<std::string> data_dir_error;
  std::optional<std::string> attributes_error;
  std::optional<std::string> verify_error;
  platform::Win32Error removal_error = platform::kErrorSuccess;
  std::vector<std::string> steps;

  // The functions capture this and read the fields when called, so errors set after construction
  // take effect. A copy of the struct would still read the fields of the original, so build it in
  // place.
  UninstallRun() {
    auto& c = setup.context;
    c.validate_install = [this]() -> common::Result<fs::path> {
      if (validate_error) return common::make_error(*validate_error);
      return fs::path("tormane");
    };
    c.open_service_manager = machine.opener();
    c.protection = protection;
    c.data_dir = [this]() -> common::Result<fs::path> {
      if (data_dir_error) return common::make_error(*data_dir_error);
      return fs::path("data");
    };
    c.read_path_attributes = [this](const fs::path&) -> common::Result<platform::PathAttributes> {
      if (attributes_error) return common::make_error(*attributes_error);
      return platform::PathAttributes{true, false, 0};
    };
    c.verify_protected_path = [this](const fs::path&) -> common::Status {
      if (verify_error) return common::make_error(*verify_error);
      return {};
    };
    // Both folder actions go into one list to make their order checkable: the route clearing is
    // given a folder inside the tree that the removal then deletes.
    c.clear_stale_outer_route = [this](const fs::path& routing) {
      steps.push_back("outer route " + routing.generic_string());
    };
    c.remove_folder_tree = [this](const fs::path& folder) {
      steps.push_back("remove " + folder.generic_string());
      return removal_error;
    };
  }
  common::Status run() { return uninstall_service(setup.context); }
};

TEST(UninstallServiceTest, RemovesProtectionBothServicesAndTheData) {
  UninstallRun r;
  FakeService main;
  // With one status read per query, the first running status leads to the stop, poll 0 sees the
  // second, and poll 1 finds the service stopped. The updater below takes the same path through
  // its own loop.
  main.statuses = {kRunningService, kRunningService, kStoppedService};
  r.machine.services["OvrimVPN"] = main;
  FakeService updater;
  updater.statuses = {kRunningService, kRunningService, kStoppedService};
  r.machine.services["OvrimVPNUpdater"] = updater;
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.setup.output.err, "");
  EXPECT_EQ(r.protection->calls, 1);
  // The machine holds copies of the fakes, so the results are read from its map and not from the
  // local variables.
  EXPECT_TRUE(r.machine.services["OvrimVPN"].deleted);
  EXPECT_EQ(r.machine.services["OvrimVPN"].stops, 1);
  EXPECT_TRUE(r.machine.services["OvrimVPNUpdater"].deleted);
  EXPECT_EQ(r.machine.services["OvrimVPNUpdater"].stops, 1);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"outer route data/routing", "remove data"}));
}

TEST(UninstallServiceTest, NothingLeftToRemoveIsSuccess) {
  UninstallRun r;
  // This code alone means that the folder is gone. It ends the data step before either folder
  // action, so no steps are recorded, and the absent services count as removed.
  r.attributes_error = std::string(platform::kNotFound);
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.setup.output.err, "");
  EXPECT_TRUE(r.steps.empty());
}

TEST(UninstallServiceTest, EachFailingStepPrintsItsLine) {
  struct Case {
    std::function<void(UninstallRun&)> arrange;
    const char* line;
    const char* word;
  };
  // Lines are compared whole, so a failing step must print exactly one. A refused service manager
  // is met first by the stop step: "approvalRequired" is then only the printed detail, while the
  // result is "uninstallFailed".
  const Case cases[] = {
      {[](UninstallRun& r) { r.validate_error = "permissionDenied"; },
       "validate the installation: permissionDenied\n", "uninstallFailed"},
      {[](UninstallRun& r) { r.machine.manager_error = platform::kErrorAccessDenied; },
       "stop the background service: approvalRequired\n", "uninstallFailed"},
      {[](UninstallRun& r) {
         FakeService main;
         // The service stays running through all three polls, so stop_main_service gives up and
         // its code becomes the detail.
         main.statuses = {kRunningService};
         r.machine.services["OvrimVPN"] = main;
         r.setup.context.limits.main_stop_polls = 3;
       },
       "stop the background service: serviceUnavailable\n", "uninstallFailed"},
      {[](UninstallRun& r) { r.protection->fails = true; },
       "remove session protection: cleanupFailed\n", "uninstallFailed"},
      {[](UninstallRun& r) {
         FakeService main;
         // The stop step passes and the deletion is refused. The printed detail is a fixed text,
         // so the Win32 error does not appear in it.
         main.errors["remove"] = platform::kErrorAccessDenied;
         r.machine.services["OvrimVPN"] = main;
       },
       "remove the background service: IO error in winapi call\n", "uninstallFailed"},
      {[](UninstallRun& r) { r.attributes_error = "storageUnavailable"; },
       "validate service data permissions: storageUnavailable\n", "uninstallFailed"},
      {[](UninstallRun& r) { r.verify_error = "permissionDenied"; },
       "validate service data permissions: permissionDenied\n", "uninstallFailed"},
      {[](UninstallRun& r) { r.removal_error = 5; },
       "remove service data: the folder could not be removed (os error 5)\n", "uninstallFailed"},
      // Failures without a line of their own.
      {[](UninstallRun& r) { r.data_dir_error = "storageUnavailable"; }, "", "storageUnavailable"},
  };
  for (const auto& c : cases) {
    // A fresh machine for each case keeps one case's errors out of the next.
    UninstallRun r;
    c.arrange(r);
    EXPECT_EQ(r.run().code(), c.word);
    EXPECT_EQ(r.setup.output.err, c.line);
  }
}

TEST(UninstallServiceTest, UnreadableServiceRegistrationIsAFailure) {
  UninstallRun r;
  r.machine.open_errors["OvrimVPN"] = platform::kErrorAccessDenied;
  // The stop step meets the refusal first.
  EXPECT_EQ(r.run().code(), "uninstallFailed");
  // Only a missing service counts as stopped; access denied on opening becomes
  // "serviceUnavailable".
  EXPECT_EQ(r.setup.output.err, "stop the background service: serviceUnavailable\n");
}

TEST(UninstallServiceTest, AServiceAlreadyMarkedForDeletionCountsAsRemoved) {
  UninstallRun r;
  FakeService main;
  // The deletion call reports this error, yet the uninstall goes on to the updater and the data
  // folder.
  main.errors["remove"] = platform::kErrorServiceMarkedForDelete;
  r.machine.services["OvrimVPN"] = main;
  EXPECT_TRUE(r.run());
  EXPECT_EQ(r.setup.output.err, "");
}

TEST(UninstallServiceTest, AnUnprotectedDataFolderIsLeftAlone) {
  UninstallRun r;
  r.verify_error = "permissionDenied";
  EXPECT_EQ(r.run().code(), "uninstallFailed");
  // Verification comes before both folder actions, so an empty list shows that neither the route
  // clearing nor the removal ran.
  EXPECT_TRUE(r.steps.empty());
}

}  // namespace
}  // namespace ovrim::service
