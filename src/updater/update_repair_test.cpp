/*
 * Drives the two verbs of a repair, begin and finish, against a test installation and a service
 * manager in memory, and checks the status codes, the logged lines, the journal phase and the
 * files left behind. Begin takes an interrupted update over by moving its journal to the manual
 * repair phase. Finish compares the installed files with the payload list and then moves stage and
 * backup aside. The journal on disk links the two, so a test sets phase, backup and worker
 * registration before it calls a verb. On Windows the tests are compiled out.
 */
#include "updater/update_repair.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <filesystem>
#include <string>
#include <vector>

#include "updater/testing/repair_fakes.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using testing::WorkerRoot;

using testing::kRepairUuid;

// An interrupted update to this very build, an installation that matches its payload list, and a
// service manager in memory.
class RepairTest : public ::testing::Test, protected testing::RepairMachine {
 protected:
  // The offer is signed again as 0.4.5, the version of the running build, since a newer one such
  // as 0.5.0 would be refused by both verbs. The payload list gives finish something to compare
  // the installed files with.
  RepairTest() {
    auto fields = root_.fields();
    fields.version = "\"0.4.5\"";
    root_.resign(fields);
    root_.set_phase(UpdatePhase::kInstalling);
    WorkerRoot::write(root_.install() / "release-payload.json", root_.install_release());
  }

  common::Status begin() { return begin_update_repair(verifier(), deps()); }
  common::Status finish() { return finish_update_repair(verifier(), deps()); }
  const OfferVerifier& verifier() { return state_->verifier(); }

  // Second names for members of the base class. The base is constructed before these references,
  // so they are valid by the time the constructor body uses them.
  WorkerRoot& root_ = root;
  std::shared_ptr<UpdateState>& state_ = state;
  service::testing::FakeMachine& machine_ = machine;
  std::vector<std::string>& lines_ = lines;
};

TEST_F(RepairTest, NothingStagedSucceedsWithoutTakingTheLock) {
  // With neither stage nor registered worker there is nothing to repair. Both verbs have to find
  // that out before they create the lock file.
  fs::remove_all(root_.update());
  EXPECT_TRUE(begin().ok());
  EXPECT_TRUE(finish().ok());
  EXPECT_FALSE(fs::exists(root_.data() / "update-recovery.lock"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RepairTest, ARegistrationWithoutAStageIsRefusedWithItsLine) {
  fs::remove_all(root_.update());
  register_worker(platform::kStateStopped);
  EXPECT_EQ(begin().code(), "updateInvalid");
  EXPECT_EQ(lines_,
            std::vector<std::string>{"setup: updater registered but update stage is missing"});
}

TEST_F(RepairTest, AnotherHolderOfTheLockGivesBusyWithItsLine) {
  // The lock lives until the end of the test, so both verbs run into it.
  auto held = recovery_lock();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(begin().code(), "busy");
  // Registering the worker between the two calls turns "updater absent" from true to false in the
  // second line.
  register_worker(platform::kStateStopped);
  EXPECT_EQ(finish().code(), "busy");
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{
          "setup: lock protected recovery root (stage present, updater absent=true): busy",
          "setup: lock protected recovery root (stage present, updater absent=false): busy"}));
}

TEST_F(RepairTest, AnUnprotectedStageOrJournalIsNamedOnStandardError) {
  // The journal is exposed while its folder is still protected, so the refusal comes from reading
  // the journal. Once the folder is exposed too, its own check comes first and logs the stage line
  // instead.
  WorkerRoot::expose(root_.update() / "journal.json");
  EXPECT_EQ(begin().code(), "permissionDenied");
  EXPECT_EQ(lines_,
            std::vector<std::string>{"setup: read protected update journal: permissionDenied"});
  lines_.clear();
  WorkerRoot::expose(root_.update());
  EXPECT_EQ(begin().code(), "permissionDenied");
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "setup: verify update stage (updater absent=true): permissionDenied"});
}

TEST_F(RepairTest, ARunningWorkerOrARestorableBackupIsLeftAlone) {
  // A running worker may still be changing the installation, so the refusal must leave no trace:
  // same phase, automatic start, no recovery record.
  register_worker(platform::kStateRunning);
  EXPECT_EQ(begin().code(), "busy");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kInstalling);
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").registration.start_type,
            platform::ServiceStartType::kAuto);
  EXPECT_FALSE(fs::exists(root_.update() / "recovery.json"));

  // With the worker gone, "busy" can come from the backup alone, which a rollback could still
  // restore. A later test also has a backup, but with the installing phase and a stopped worker
  // registered, and there begin succeeds.
  machine_.services.clear();
  root_.set_phase(UpdatePhase::kRollingBack);
  fs::create_directories(root_.backup());
  EXPECT_EQ(begin().code(), "busy");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRollingBack);
}

TEST_F(RepairTest, ASetupOlderThanTheUpdateIsRefusedByBothVerbs) {
  auto fields = root_.fields();
  fields.version = "\"0.5.0\"";
  root_.resign(fields);
  root_.set_phase(UpdatePhase::kInstalling);
  EXPECT_EQ(begin().code(), "updateInvalid");
  // Finish is tried from the phase that a successful begin leaves, so that the version is the
  // reason for its refusal and not a skipped first step.
  root_.set_phase(UpdatePhase::kManualRepair);
  EXPECT_EQ(finish().code(), "updateInvalid");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
}

TEST_F(RepairTest, FinishedUpdatesNeedNoRepairUnlessTheWorkerIsStillRegistered) {
  for (UpdatePhase phase :
       {UpdatePhase::kPrepared, UpdatePhase::kCommitted, UpdatePhase::kRolledBack}) {
    root_.set_phase(phase);
    // The pass before left a worker registered, which would turn the two success checks into
    // "busy".
    machine_.services.clear();
    EXPECT_TRUE(begin().ok()) << phase_name(phase);
    EXPECT_TRUE(finish().ok()) << phase_name(phase);
    register_worker(platform::kStateStopped);
    EXPECT_EQ(begin().code(), "busy") << phase_name(phase);
    EXPECT_EQ(finish().code(), "busy") << phase_name(phase);
    EXPECT_EQ(root_.journal_phase(), phase);
  }
}

// The whole repair of an update whose worker stopped half-way: taken over, verified, cleaned up.
TEST_F(RepairTest, AStoppedWorkerIsTakenOverAndTheRepairCleansUp) {
  register_worker(platform::kStateStopped);
  fs::create_directories(root_.backup());
  root_.set_phase(UpdatePhase::kInstalling);
  ASSERT_TRUE(begin().ok());
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
  // A disabled service cannot be started again by its manager while the repair is under way.
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").registration.start_type,
            platform::ServiceStartType::kDisabled);
  // No error had been recorded before, so begin supplies one itself.
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
            R"({"attempts":0,"firstError":["rollback","workerStoppedBeforeRecovery"]})");
  // Taken over again after a repair that stopped after its first verb.
  ASSERT_TRUE(begin().ok());

  // One installed file altered: refused, and the phase stays.
  WorkerRoot::write(root_.install() / "quillet.exe", "altered");
  EXPECT_FALSE(finish().ok());
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
  // Finish compares the files anew on each call, so the original text has to be back exactly
  // before it can succeed.
  WorkerRoot::write(root_.install() / "quillet.exe", "content of quillet.exe");

  ASSERT_TRUE(finish().ok());
  // The stage is kept under a name made of version and identifier. The backup stays in its parent
  // folder under a new name, and previous-location.txt inside the kept stage says where.
  const fs::path kept = root_.data() / testing::cat({"recovered-update-0.4.5-", kRepairUuid});
  const fs::path aside =
      root_.backup().parent_path() / testing::cat({".OvrimVPN-previous-recovered-", kRepairUuid});
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_TRUE(fs::exists(kept / "journal.json"));
  EXPECT_FALSE(fs::exists(root_.backup()));
  EXPECT_TRUE(fs::is_directory(aside));
  EXPECT_EQ(WorkerRoot::read(kept / "previous-location.txt"), aside.string());
  // This is the file from which UpdateState takes its first progress, so a service started after
  // the repair reports the update as complete.
  EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
            R"({"phase":"complete","version":"0.4.5","percent":100,"error":null})");
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  // Nothing is left for either verb.
  EXPECT_TRUE(begin().ok());
  EXPECT_TRUE(finish().ok());
}

TEST_F(RepairTest, ARecoveredPhaseIsOnlyCleanedUpAgain) {
  root_.set_phase(UpdatePhase::kRecovered);
  // In this phase begin moves the stage aside by itself, with no call of finish.
  ASSERT_TRUE(begin().ok());
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_TRUE(fs::exists(root_.data() / testing::cat({"recovered-update-0.4.5-", kRepairUuid})));
}

TEST_F(RepairTest, AnEarlierFirstErrorStaysWhenTheUpdateIsTakenOver) {
  // Recorded ahead of begin, which would otherwise write "rollback" and
  // "workerStoppedBeforeRecovery" as the first error. The rolling back phase is no obstacle here
  // because the test creates no backup.
  ASSERT_TRUE(record_update_failure("install", "updateFailed").ok());
  root_.set_phase(UpdatePhase::kRollingBack);
  ASSERT_TRUE(begin().ok());
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
            R"({"attempts":0,"firstError":["install","updateFailed"]})");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
}
#endif

}  // namespace
}  // namespace ovrim::updater
