#include "updater/worker.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "updater/testing/prepared_root.hpp"
#include "updater/testing/worker_fakes.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
// Linux only: the installation, the update folder and the journal live in a simulated machine
// root whose files the stand-ins check by owner and mode; the programs the worker starts are
// fakes that act on those files.

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::WorkerRoot;

TEST(UpdateWorker, DispatchedUpdateIsInstalledConfirmedCommittedAndCleanedUp) {
  WorkerRoot root;
  auto context = root.context();
  ASSERT_TRUE(run_update_worker(*context).ok());

  EXPECT_EQ(root.journal_phase(), UpdatePhase::kCommitted);
  EXPECT_EQ(WorkerRoot::read(root.install() / kServiceProgram), root.new_program());
  EXPECT_FALSE(fs::exists(root.backup()));
  EXPECT_EQ(WorkerRoot::read(root.data() / "update-result.json"),
            R"({"phase":"complete","version":"0.5.0","percent":100,"error":null})");
  EXPECT_EQ(root.calls(),
            (std::vector<std::string>{
                "stopApp", "stopService", "installer.exe /S /UPDATE /D=" + root.install().string(),
                "tormane --expect-version 0.5.0", "relaunch", "release", "removeRegistration"}));
  EXPECT_FALSE(fs::exists(root.update() / "recovery.json"));
}

// One failing step per row: the first error recorded, and where the rollback leaves the update.
struct FailingStep {
  const char* name;
  std::function<void(WorkerRoot&)> arrange;
  const char* step;
  const char* code;
  bool rolled_back;  // false: the restoration failed on its first attempt
};

class FailingSteps : public ::testing::TestWithParam<FailingStep> {};

TEST_P(FailingSteps, RecordsTheStepAndPutsThePreviousInstallationBack) {
  const FailingStep& row = GetParam();
  WorkerRoot root;
  row.arrange(root);
  auto context = root.context();
  const auto outcome = run_update_worker(*context);

  EXPECT_EQ(
      WorkerRoot::read(root.update() / "recovery.json"),
      testing::cat({R"({"attempts":1,"firstError":[")", row.step, R"(",")", row.code, R"("]})"}))
      << row.name;
  if (row.rolled_back) {
    EXPECT_TRUE(outcome.ok()) << outcome.code();
    EXPECT_EQ(root.journal_phase(), UpdatePhase::kRolledBack);
    EXPECT_EQ(WorkerRoot::read(root.install() / kServiceProgram), root.old_program());
    EXPECT_FALSE(fs::exists(root.backup()));
    EXPECT_EQ(WorkerRoot::read(root.data() / "update-result.json"),
              R"({"phase":"rolledBack","version":"0.5.0","percent":100,)"
              R"("error":"updateRolledBack"})");
    // The previous service program was registered and started again from its own folder.
    EXPECT_EQ(root.count("tormane --install"), 1);
    EXPECT_EQ(root.count("removeRegistration"), 1);
  } else {
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(root.journal_phase(), UpdatePhase::kRollingBack);
    EXPECT_EQ(root.count("tormane --install"), 0);
  }
  // A launcher started for the confirmation never outlives a failed update.
  EXPECT_EQ(root.live_held_apps(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateWorker, FailingSteps,
    ::testing::Values(
        FailingStep{"expired offer", [](WorkerRoot& r) { r.set_now(1800086400 + 1); },
                    "verifyOffer", "updateInvalid", true},
        FailingStep{"short installer",
                    [](WorkerRoot& r) {
                      WorkerRoot::write(r.update() / "installer.exe", std::string(2999, 'i'));
                    },
                    "verifyInstaller", "updateInvalid", true},
        // The old backup is taken as the backup: it holds the previous version, so the
        // installation folder is replaced by it.
        FailingStep{"old backup",
                    [](WorkerRoot& r) {
                      fs::create_directories(r.backup());
                      WorkerRoot::write(r.backup() / kServiceProgram, r.old_program());
                      WorkerRoot::write(r.install() / kServiceProgram, "half an update");
                    },
                    "checkBackup", "backupAlreadyExists", true},
        FailingStep{"other installation",
                    [](WorkerRoot& r) {
                      WorkerRoot::write(r.install() / kServiceProgram, "another build");
                    },
                    "verifyPrevious", "updateInvalid", false},
        FailingStep{"unreadable requester",
                    [](WorkerRoot& r) { r.requester = WorkerRoot::Requester::kUnreadable; },
                    "identifyRequester", "permissionDenied", true},
        FailingStep{"requester stays",
                    [](WorkerRoot& r) { r.requester = WorkerRoot::Requester::kStays; },
                    "waitForRequester", "timeout", true},
        FailingStep{"app not closed", [](WorkerRoot& r) { r.stop_app_code = "appCloseFailed"; },
                    "closeApp", "appCloseFailed", true},
        FailingStep{"service not stopped",
                    [](WorkerRoot& r) { r.stop_service_code = "serviceUnavailable"; },
                    "stopService", "serviceUnavailable", true},
        FailingStep{"setup fails after writing half", [](WorkerRoot& r) { r.installer_exit = 2; },
                    "install", "updateFailed", true},
        FailingStep{"new version refuses", [](WorkerRoot& r) { r.version_check_exit = 1; },
                    "install", "updateFailed", true},
        FailingStep{"app ends before confirming",
                    [](WorkerRoot& r) { r.app = FakeApp::Behaviour::kEndsEarly; }, "confirm",
                    "updateFailed", true},
        FailingStep{"marker with a line break",
                    [](WorkerRoot& r) { r.app = FakeApp::Behaviour::kConfirmsWithLineBreak; },
                    "confirm", "updateFailed", true}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(UpdateWorker, TheRequesterStillRunningIsNotStartedAgainAfterTheRollback) {
  WorkerRoot root;
  root.requester = WorkerRoot::Requester::kStays;
  auto context = root.context();
  ASSERT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kRolledBack);
  EXPECT_EQ(root.count("relaunch"), 0);
  // It was waited for on the worker's clock, not for real.
  EXPECT_GE(root.slept(), std::chrono::milliseconds(30000));
}

TEST(UpdateWorker, ARequesterIdOfAnotherProcessIsNotWaitedFor) {
  WorkerRoot root;
  root.requester = WorkerRoot::Requester::kReused;
  auto context = root.context();
  ASSERT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kCommitted);
  EXPECT_LT(root.slept(), std::chrono::milliseconds(30000));
}

TEST(UpdateWorker, AStaleMarkerIsDeletedBeforeTheRelaunchAndNeverCounts) {
  WorkerRoot root;
  WorkerRoot::write(root.update() / kConfirmedFile, "0.5.0");
  root.app = FakeApp::Behaviour::kSilent;
  auto context = root.context();
  (void)run_update_worker(*context);
  EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"),
            R"({"attempts":1,"firstError":["confirm","updateFailed"]})");
  // All 240 polls were made, 250 ms apart on the worker's clock.
  EXPECT_GE(root.slept(), std::chrono::milliseconds(240 * 250));
}

TEST(UpdateWorker, AnInactiveSessionFailsTheConfirmationAndTheRollbackRelaunchesNothing) {
  WorkerRoot root;
  root.session_active = false;
  auto context = root.context();
  ASSERT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kRolledBack);
  EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"),
            R"({"attempts":1,"firstError":["confirm","updateFailed"]})");
  // Only the confirmation tried (and was refused); the rollback did not try again.
  EXPECT_EQ(root.count("relaunch"), 1);
  EXPECT_EQ(root.count("release"), 0);
}

// Found at the start of a run, by the journal's phase alone.
TEST(UpdateWorker, PhasesFoundAtStart) {
  for (UpdatePhase phase :
       {UpdatePhase::kRepairRequired, UpdatePhase::kManualRepair, UpdatePhase::kRecovered}) {
    WorkerRoot root;
    root.set_phase(phase);
    auto context = root.context();
    EXPECT_TRUE(run_update_worker(*context).ok());
    EXPECT_EQ(root.journal_phase(), phase);
    EXPECT_TRUE(root.calls().empty()) << phase_name(phase);
  }
  {
    WorkerRoot root;
    root.set_phase(UpdatePhase::kPrepared);
    auto context = root.context();
    EXPECT_EQ(run_update_worker(*context).code(), "updateInvalid");
  }
  {
    // The commit happened in a run that died: the app is started for the active session, the
    // backup removed, the result written, the registration removed.
    WorkerRoot root;
    root.set_phase(UpdatePhase::kCommitted);
    fs::create_directories(root.backup());
    auto context = root.context();
    ASSERT_TRUE(run_update_worker(*context).ok());
    EXPECT_FALSE(fs::exists(root.backup()));
    EXPECT_EQ(root.calls(),
              (std::vector<std::string>{"relaunch", "release", "removeRegistration"}));
    EXPECT_EQ(WorkerRoot::read(root.data() / "update-result.json"),
              R"({"phase":"complete","version":"0.5.0","percent":100,"error":null})");
  }
}

TEST(UpdateWorker, AnInterruptedInstallationGoesStraightToTheRollback) {
  WorkerRoot root;
  root.set_phase(UpdatePhase::kInstalling);
  // The previous run had moved the installation aside and the setup program had begun.
  fs::rename(root.install(), root.backup());
  fs::create_directories(root.install());
  WorkerRoot::write(root.install() / kServiceProgram, root.new_program());
  auto context = root.context();
  ASSERT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kRolledBack);
  EXPECT_EQ(WorkerRoot::read(root.install() / kServiceProgram), root.old_program());
  EXPECT_EQ(root.count("stopApp"), 1);  // only the rollback's, before the partial folder goes
  EXPECT_EQ(root.count("installer.exe"), 0);
  EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"),
            R"({"attempts":1,"firstError":null})");
}

// A restoration that cannot succeed (no backup, and the installation is not the previous
// version): attempts 1 and 2 fail and end the run with the code, the third leaves the update for
// a setup program, and a fourth run changes nothing.
TEST(UpdateWorker, ThreeFailedRestorationsThenRepairRequired) {
  WorkerRoot root;
  root.set_phase(UpdatePhase::kInstalling);
  WorkerRoot::write(root.install() / kServiceProgram, "half an update");
  for (int run = 1; run <= 2; ++run) {
    auto context = root.context();
    EXPECT_EQ(run_update_worker(*context).code(), "updateInvalid");
    EXPECT_EQ(root.journal_phase(), UpdatePhase::kRollingBack);
    EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"),
              testing::cat({R"({"attempts":)", std::to_string(run),
                            R"(,"firstError":["restore","updateInvalid"]})"}));
  }
  {
    auto context = root.context();
    EXPECT_TRUE(run_update_worker(*context).ok());
    EXPECT_EQ(root.journal_phase(), UpdatePhase::kRepairRequired);
  }
  const std::string recovery = WorkerRoot::read(root.update() / "recovery.json");
  EXPECT_EQ(recovery, R"({"attempts":3,"firstError":["restore","updateInvalid"]})");
  const auto calls_before = root.calls().size();
  auto context = root.context();
  EXPECT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"), recovery);
  EXPECT_EQ(root.calls().size(), calls_before);
  EXPECT_EQ(WorkerRoot::read(root.install() / kServiceProgram), "half an update");
}

// A run that finds "rollingBack" after three counted attempts gives up without trying.
TEST(UpdateWorker, AFourthRollbackAttemptTouchesNothing) {
  WorkerRoot root;
  root.set_phase(UpdatePhase::kRollingBack);
  WorkerRoot::write(root.update() / "recovery.json",
                    R"({"attempts":3,"firstError":["install","updateFailed"]})");
  fs::rename(root.install(), root.backup());
  auto context = root.context();
  EXPECT_TRUE(run_update_worker(*context).ok());
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kRepairRequired);
  EXPECT_EQ(WorkerRoot::read(root.update() / "recovery.json"),
            R"({"attempts":4,"firstError":["install","updateFailed"]})");
  EXPECT_TRUE(fs::exists(root.backup()));
  EXPECT_FALSE(fs::exists(root.install()));
  EXPECT_TRUE(root.calls().empty());
}

TEST(UpdateWorker, NoBackupAndANewCompleteInstallationGivesTheUserTheNewApp) {
  WorkerRoot root;
  root.set_phase(UpdatePhase::kInstalling);
  WorkerRoot::write(root.install() / kServiceProgram, root.new_program());
  root.payload_matches = true;
  auto context = root.context();
  EXPECT_EQ(run_update_worker(*context).code(), "updateInvalid");
  EXPECT_EQ(root.count("relaunch"), 1);
  EXPECT_EQ(root.count("release"), 1);
  EXPECT_EQ(root.journal_phase(), UpdatePhase::kRollingBack);
}

TEST(UpdateWorker, MovesAndRemovalsRetryOnlyWhileSomethingHoldsAFile) {
  WorkerRoot root;
  WorkerDeps deps = root.deps();
  // A folder onto a non-empty folder: retried, then given up after the last retry.
  fs::create_directories(root.backup() / "held");
  EXPECT_EQ(move_with_retry(root.install(), root.backup(), deps).code(), "storageUnavailable");
  EXPECT_EQ(root.slept(), std::chrono::milliseconds(47 * 250));
  // A source that does not exist: not retried.
  const auto before = root.slept();
  EXPECT_FALSE(move_with_retry(root.root() / "nothing", root.root() / "elsewhere", deps).ok());
  EXPECT_EQ(root.slept(), before);
  EXPECT_TRUE(remove_tree_with_retry(root.backup(), deps).ok());
  EXPECT_FALSE(fs::exists(root.backup()));
}

TEST(UpdateWorker, ProgramFilesWaitGoesOnAfterFortyTries) {
  WorkerRoot root;
  WorkerDeps deps = root.deps();
  int opens = 0;
  deps.check_exclusive_write_open = [&](const fs::path&) {
    ++opens;
    return platform::kErrorSharingViolation;
  };
  wait_for_program_files(root.install(), deps);
  EXPECT_EQ(opens, 40);
  EXPECT_EQ(root.slept(), std::chrono::milliseconds(39 * 250));
}
#endif

}  // namespace
}  // namespace ovrim::updater
