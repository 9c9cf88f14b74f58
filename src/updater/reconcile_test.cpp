/*
 * Drives the reconcile functions against a temporary update folder, a settable clock and a fake
 * service manager, then checks what is left on disk, in the registration and in the progress.
 * ReconcileTest covers the journal phases and the staleness rule. ConfirmRepairedTest builds on it
 * with an offer for the running version and a journal that needs repair. The tests compile only
 * outside Windows, where the fakes take the platform's place. Those that depend on age set the
 * clock from the journal's real write time, so they do so after the last journal write.
 */
#include "updater/reconcile.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/nofollow_files.hpp"
#include "updater/testing/repair_fakes.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using testing::WorkerRoot;

// The fixture relies on RepairMachine starting with a dispatched journal: tests that set no phase
// go through the stale update path.
class ReconcileTest : public ::testing::Test, protected testing::RepairMachine {
 protected:
  void reconcile(bool start_abandoned = false) {
    reconcile_update_state(*state_, start_abandoned, deps());
  }
  // The worker's clock `seconds` after the journal's last write.
  void after_journal_write(std::chrono::seconds seconds) {
    // The file's own timestamp is the base, so the age is exact and no test has to sleep. Both
    // optionals are dereferenced unchecked, so the journal must exist.
    const auto attributes = platform::read_path_attributes(root_.update() / "journal.json");
    const auto ms = platform::file_time_to_unix_ms(*attributes->last_write);
    root_.clock().set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)) +
                             seconds);
  }
  std::optional<Progress> progress() const { return state_->progress(); }

  // References, not copies, so changes made through these names reach the objects that deps()
  // works with.
  WorkerRoot& root_ = root;
  std::shared_ptr<UpdateState>& state_ = state;
  service::testing::FakeMachine& machine_ = machine;
};

TEST_F(ReconcileTest, AResultOfThisBuildIsRetiredAndANewerFailureIsKept) {
  // A committed phase is neither recovered nor abandoned, so the changes seen below come from the
  // outcome file alone.
  root_.set_phase(UpdatePhase::kCommitted);
  ASSERT_TRUE(write_update_result(Progress{"complete", "0.4.5", 100, std::nullopt}).ok());
  // The progress names the same version as the outcome file, which is the condition for clearing
  // it along with the file.
  state_->set_progress("complete", "0.4.5", 100);
  reconcile();
  EXPECT_FALSE(fs::exists(root_.data() / "update-result.json"));
  EXPECT_FALSE(progress());

  // 0.5.0 is newer than the running 0.4.5, so its failure must still be reported after a pass.
  ASSERT_TRUE(write_update_result(Progress{"failed", "0.5.0", 0, "updateFailed"}).ok());
  state_->set_progress("failed", "0.5.0", 0, "updateFailed");
  reconcile();
  EXPECT_TRUE(fs::exists(root_.data() / "update-result.json"));
  EXPECT_TRUE(progress());
}

TEST_F(ReconcileTest, NoUpdateFolderForgetsTheVerifiedInstaller) {
  // Remembered first, so that the empty value at the end shows it was forgotten and not merely
  // unset.
  state_->remember(VerifiedInstaller{"0.5.0", std::string(64, 'a'), 3000, std::nullopt});
  fs::remove_all(root_.update());
  reconcile();
  EXPECT_FALSE(state_->verified_installer());
}

TEST_F(ReconcileTest, PreparedUpdates) {
  root_.set_phase(UpdatePhase::kPrepared);
  // A stopped leftover registration goes; the usable prepared update stays.
  register_worker(platform::kStateStopped);
  state_->set_progress("ready", "0.5.0", 100);
  reconcile();
  // The fake keeps a removed service in its map and marks it deleted, which is why the entry can
  // still be read here.
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_TRUE(fs::exists(root_.update() / "journal.json"));
  EXPECT_TRUE(progress());
  // The offer expired while the app waited: the folder goes and "ready" is dropped.
  machine_.services.clear();
  // Only the clock moves; journal, installer and worker are the ones just accepted, so the expiry
  // alone causes the removal.
  root_.set_now(1800086400 + 1);
  reconcile();
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_FALSE(progress());
}

TEST_F(ReconcileTest, AChangedInstallerOrAnUnprotectedWorkerAbandonsThePreparedUpdate) {
  // The first change breaks the installer fingerprint and the second the path check on the worker,
  // two separate conditions of prepared_update_usable.
  for (const auto& change : std::vector<std::function<void(WorkerRoot&)>>{
           [](WorkerRoot& r) {
             WorkerRoot::write(r.update() / "installer.exe", std::string(3000, 'x'));
           },
           [](WorkerRoot& r) { WorkerRoot::expose(r.update() / "worker.exe"); }}) {
    // These locals hide the fixture's members of the same name, so each change starts from an
    // intact folder and the first cannot cause the second result.
    WorkerRoot root;
    auto state = root.make_state();
    root.set_phase(UpdatePhase::kPrepared);
    change(root);
    // Files and install folder are pointed at the local root; the service manager stays the
    // fixture's, which has no updater registered.
    RepairDeps repair = deps();
    repair.files = root.deps();
    repair.install_dir = [&]() -> common::Result<fs::path> { return root.install(); };
    reconcile_update_state(*state, false, repair);
    EXPECT_FALSE(fs::exists(root.update()));
  }
}

TEST_F(ReconcileTest, AFolderWithoutJournalOrUpdaterIsRemoved) {
  // With the journal certainly missing and no registration, the folder is abandoned without
  // looking at any offer. "downloading" is a transient phase, so its progress goes too.
  fs::remove(root_.update() / "journal.json");
  state_->set_progress("downloading", "0.5.0", 40);
  reconcile();
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_FALSE(progress());
}

// A dispatched worker that stopped: only 90 s after the last journal write is it stale.
TEST_F(ReconcileTest, AStoppedWorkerIsStaleAfterNinetySecondsAndTheUntouchedUpdateFails) {
  register_worker(platform::kStateStopped);
  // One second below the limit: the worker is stopped, yet neither its registration nor the folder
  // may change.
  after_journal_write(std::chrono::seconds(89));
  reconcile();
  EXPECT_FALSE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_TRUE(fs::exists(root_.update()));

  // The first pass did not touch the journal, so its write time still serves as the base. The
  // limit is inclusive, so exactly 90 s is enough.
  after_journal_write(std::chrono::seconds(90));
  reconcile();
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_FALSE(fs::exists(root_.update()));
  // The untouched installation gives "failed" at 0 percent, and the file outlives the deleted
  // update folder because it lies in the data folder.
  EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
            R"({"phase":"failed","version":"0.5.0","percent":0,"error":"updateFailed"})");
  EXPECT_EQ(progress(), (Progress{"failed", "0.5.0", 0, "updateFailed"}));
}

TEST_F(ReconcileTest, AnAbandonedStartNeedsNoWait) {
  register_worker(platform::kStateStopped);
  // One second is far below the limit, so the retirement can come only from the abandoned start of
  // a dispatched update.
  after_journal_write(std::chrono::seconds(1));
  reconcile(/*start_abandoned=*/true);
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_FALSE(fs::exists(root_.update()));
}

TEST_F(ReconcileTest, AStaleInstallingWorkerWithABackupNeedsRepair) {
  root_.set_phase(UpdatePhase::kInstalling);
  register_worker(platform::kStateStopped);
  // Moving the installation to the backup path imitates a worker that stopped midway; an existing
  // backup alone rules out the plain failure path.
  fs::rename(root_.install(), root_.backup());
  after_journal_write(std::chrono::seconds(120));
  reconcile(/*start_abandoned=*/true);  // only for dispatched; the 90 s decide here
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
            R"({"attempts":0,"firstError":["recoverStale","updateFailed"]})");
  // Repair is reported at 100 percent, against 0 for an update that changed nothing, and the
  // backup has to stay for the repair to use.
  EXPECT_EQ(progress(), (Progress{"failed", "0.5.0", 100, "updateRepairRequired"}));
  EXPECT_TRUE(fs::exists(root_.backup()));
}

TEST_F(ReconcileTest, NoRegistrationAtAllIsRecoveredAtOnce) {
  // The altered program makes the check against the previous version fail, so the result is repair
  // and not a removed folder. No worker is registered, hence one second is old enough.
  WorkerRoot::write(root_.install() / kServiceProgram, "half an update");
  after_journal_write(std::chrono::seconds(1));
  reconcile();
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
}

TEST_F(ReconcileTest, ARunningWorkerIsNeverDisabledOrRemoved) {
  for (UpdatePhase phase : {UpdatePhase::kDispatched, UpdatePhase::kInstalling}) {
    root_.set_phase(phase);
    register_worker(platform::kStateRunning);
    // Both reasons to retire a worker are given, an hour of silence and an abandoned start; the
    // running state must outweigh them.
    after_journal_write(std::chrono::seconds(3600));
    reconcile(true);
    const auto& service = machine_.services.at("OvrimVPNUpdater");
    EXPECT_FALSE(service.deleted);
    // The start type shows that the worker was not even disabled, a step that comes before the
    // removal and would otherwise go unnoticed.
    EXPECT_EQ(service.registration.start_type, platform::ServiceStartType::kAuto);
    EXPECT_EQ(root_.journal_phase(), phase);
  }
}

TEST_F(ReconcileTest, PhasesOfTheWorkerAndTheRepairAreLeftAlone) {
  for (UpdatePhase phase :
       {UpdatePhase::kRollingBack, UpdatePhase::kRepairRequired, UpdatePhase::kManualRepair,
        UpdatePhase::kRecovered, UpdatePhase::kCommitted, UpdatePhase::kRolledBack}) {
    root_.set_phase(phase);
    // An hour is well past the limit and no updater is registered, so the phase is the one thing
    // that protects the folder here.
    after_journal_write(std::chrono::seconds(3600));
    reconcile(true);
    EXPECT_EQ(root_.journal_phase(), phase);
    EXPECT_TRUE(fs::exists(root_.update() / "journal.json"));
  }
}

// The restarted app of this build confirms while the journal says the update needs repair.
class ConfirmRepairedTest : public ReconcileTest {
 protected:
  // The offer is signed again for 0.4.5 because confirmation refuses a version other than the
  // running one. The extra quotes belong to the value put into the manifest.
  ConfirmRepairedTest() {
    auto fields = root_.fields();
    fields.version = "\"0.4.5\"";
    root_.resign(fields);
    root_.set_phase(UpdatePhase::kRepairRequired);
  }
  common::Status confirm() {
    // The journal is read afresh for each call, so it matches the disk unless a test hands over an
    // older copy itself.
    return confirm_repaired_update(*load_update_journal(), state_->verifier(), deps());
  }
};

TEST_F(ConfirmRepairedTest, AChangedJournalOrAHeldLockIsBusy) {
  {
    // The lock lives until the end of this block; the second case needs it released to get as far
    // as the journal comparison.
    auto held = recovery_lock();
    EXPECT_EQ(confirm().code(), "busy");
  }
  const Journal seen = *load_update_journal();
  root_.set_phase(UpdatePhase::kRollingBack);
  EXPECT_EQ(confirm_repaired_update(seen, state_->verifier(), deps()).code(), "busy");
}

TEST_F(ConfirmRepairedTest, ABackupStillThereIsRefused) {
  // An empty directory is enough, since the check asks whether the backup exists and not what it
  // holds.
  fs::create_directories(root_.backup());
  EXPECT_EQ(confirm().code(), "updateInvalid");
}

TEST_F(ConfirmRepairedTest, MatchingFilesRecoverTheUpdateAndCleanUp) {
  // The setup program gets a payload list made from the installed release, so the digests agree.
  root_.publish_setup("0.4.5", root_.install_release());
  register_worker(platform::kStateStopped);
  ASSERT_TRUE(confirm().ok());
  EXPECT_FALSE(fs::exists(root_.update()));
  const fs::path kept =
      root_.data() / testing::cat({"recovered-update-0.4.5-", testing::kRepairUuid});
  EXPECT_EQ(load_update_journal().code(), "permissionDenied");  // the folder moved away
  // The phase is read in the moved folder, which shows that "recovered" was written before the
  // clean-up took the folder away.
  EXPECT_NE(WorkerRoot::read(kept / "journal.json").find(R"("phase":"recovered")"),
            std::string::npos);
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
            R"({"phase":"complete","version":"0.4.5","percent":100,"error":null})");
}

TEST_F(ConfirmRepairedTest, OneAlteredFileNeedsRepairAndKeepsAnEarlierFirstError) {
  root_.publish_setup("0.4.5", root_.install_release());
  WorkerRoot::write(root_.install() / "quillet.exe", "altered");
  // Recorded before confirmation, so the later "verifyTarget" failure must leave this first error
  // as it is.
  ASSERT_TRUE(record_update_failure("install", "updateFailed").ok());
  EXPECT_EQ(confirm().code(), "updateRepairRequired");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
            R"({"attempts":0,"firstError":["install","updateFailed"]})");
}

TEST_F(ConfirmRepairedTest, InstalledFilesThatDoNotMatchNeedRepair) {
  // The setup program carries no payload list that the installation could match.
  EXPECT_EQ(confirm().code(), "updateRepairRequired");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kRepairRequired);
  const std::string recovery = WorkerRoot::read(root_.update() / "recovery.json");
  // Only the step is compared; the code after it comes from whichever payload check failed first.
  EXPECT_NE(recovery.find(R"("firstError":["verifyTarget",)"), std::string::npos) << recovery;
}
#endif

}  // namespace
}  // namespace ovrim::updater
