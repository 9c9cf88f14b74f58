#include "updater/update_repair.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <filesystem>
#include <string>
#include <vector>

#include "service/cli/fake_service_manager.hpp"
#include "updater/testing/worker_fakes.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using service::testing::FakeMachine;
using testing::WorkerRoot;

constexpr std::string_view kUuid = "0b8f2f4e-3c1a-4d8e-9f00-112233445566";

// An interrupted update to this very build, an installation that matches its payload list, and a
// service manager in memory.
class RepairTest : public ::testing::Test {
 protected:
  RepairTest() {
    auto fields = root_.fields();
    fields.version = "\"0.4.5\"";
    root_.resign(fields);
    root_.set_phase(UpdatePhase::kInstalling);
    WorkerRoot::write(root_.install() / "release-payload.json", root_.install_release());
  }

  RepairDeps deps() {
    RepairDeps deps;
    deps.open_manager = machine_.opener();
    deps.install_dir = [this]() -> common::Result<fs::path> { return root_.install(); };
    deps.validate_service_install = []() -> common::Status { return {}; };
    deps.print_line = [this](std::string_view line) { lines_.emplace_back(line); };
    deps.new_uuid = [] { return std::string(kUuid); };
    deps.files = root_.deps();
    return complete_repair_deps(deps);
  }

  // The worker's registration, in the given state.
  void register_worker(std::uint32_t state) {
    auto& service = machine_.services["OvrimVPNUpdater"];
    service.registration = {updater_command_line(root_.update() / "worker.exe"), "d",
                            platform::ServiceStartType::kAuto};
    service.statuses = {platform::ServiceProcessStatus{state, 0, 0, 0}};
  }

  common::Status begin() { return begin_update_repair(verifier(), deps()); }
  common::Status finish() { return finish_update_repair(verifier(), deps()); }
  const OfferVerifier& verifier() { return state_->verifier(); }

  WorkerRoot root_;
  std::shared_ptr<UpdateState> state_ = root_.make_state();
  FakeMachine machine_;
  std::vector<std::string> lines_;
};

TEST_F(RepairTest, NothingStagedSucceedsWithoutTakingTheLock) {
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
  auto held = recovery_lock();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(begin().code(), "busy");
  register_worker(platform::kStateStopped);
  EXPECT_EQ(finish().code(), "busy");
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{
          "setup: lock protected recovery root (stage present, updater absent=true): busy",
          "setup: lock protected recovery root (stage present, updater absent=false): busy"}));
}

TEST_F(RepairTest, AnUnprotectedStageOrJournalIsNamedOnStandardError) {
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
  register_worker(platform::kStateRunning);
  EXPECT_EQ(begin().code(), "busy");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kInstalling);
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").registration.start_type,
            platform::ServiceStartType::kAuto);
  EXPECT_FALSE(fs::exists(root_.update() / "recovery.json"));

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
  root_.set_phase(UpdatePhase::kManualRepair);
  EXPECT_EQ(finish().code(), "updateInvalid");
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
}

TEST_F(RepairTest, FinishedUpdatesNeedNoRepairUnlessTheWorkerIsStillRegistered) {
  for (UpdatePhase phase :
       {UpdatePhase::kPrepared, UpdatePhase::kCommitted, UpdatePhase::kRolledBack}) {
    root_.set_phase(phase);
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
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").registration.start_type,
            platform::ServiceStartType::kDisabled);
  EXPECT_EQ(WorkerRoot::read(root_.update() / "recovery.json"),
            R"({"attempts":0,"firstError":["rollback","workerStoppedBeforeRecovery"]})");
  // Taken over again after a repair that stopped after its first verb.
  ASSERT_TRUE(begin().ok());

  // One installed file altered: refused, and the phase stays.
  WorkerRoot::write(root_.install() / "quillet.exe", "altered");
  EXPECT_FALSE(finish().ok());
  EXPECT_EQ(root_.journal_phase(), UpdatePhase::kManualRepair);
  WorkerRoot::write(root_.install() / "quillet.exe", "content of quillet.exe");

  ASSERT_TRUE(finish().ok());
  const fs::path kept = root_.data() / testing::cat({"recovered-update-0.4.5-", kUuid});
  const fs::path aside =
      root_.backup().parent_path() / testing::cat({".OvrimVPN-previous-recovered-", kUuid});
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_TRUE(fs::exists(kept / "journal.json"));
  EXPECT_FALSE(fs::exists(root_.backup()));
  EXPECT_TRUE(fs::is_directory(aside));
  EXPECT_EQ(WorkerRoot::read(kept / "previous-location.txt"), aside.string());
  EXPECT_EQ(WorkerRoot::read(root_.data() / "update-result.json"),
            R"({"phase":"complete","version":"0.4.5","percent":100,"error":null})");
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  // Nothing is left for either verb.
  EXPECT_TRUE(begin().ok());
  EXPECT_TRUE(finish().ok());
}

TEST_F(RepairTest, ARecoveredPhaseIsOnlyCleanedUpAgain) {
  root_.set_phase(UpdatePhase::kRecovered);
  ASSERT_TRUE(begin().ok());
  EXPECT_FALSE(fs::exists(root_.update()));
  EXPECT_TRUE(fs::exists(root_.data() / testing::cat({"recovered-update-0.4.5-", kUuid})));
}

TEST_F(RepairTest, AnEarlierFirstErrorStaysWhenTheUpdateIsTakenOver) {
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
