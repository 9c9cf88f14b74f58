/*
 * Checks the JSON form of a progress, the limits of the result file, and how update_status
 * combines journal, result file and service registration. The fixture signs its offers with the
 * key it also gives to the verifier, so its journals pass verification. Order matters in the
 * tests: UpdateState reads the result file once, when constructed, and files changed later take
 * effect through update_status.
 */
#include "updater/update_status.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/service_manager.hpp"
#include "updater/journal.hpp"
#include "updater/testing/offer_signer.hpp"
#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

// Clients see this text, so field order matters and a missing error is written as null, not left
// out.
TEST(UpdateProgress, ExactJsonForm) {
  EXPECT_EQ(progress_json(Progress{"downloading", "0.5.0", 42, std::nullopt}),
            R"({"phase":"downloading","version":"0.5.0","percent":42,"error":null})");
  EXPECT_EQ(progress_json(Progress{"failed", "0.5.0", 0, "updateInvalid"}),
            R"({"phase":"failed","version":"0.5.0","percent":0,"error":"updateInvalid"})");
}

#ifndef _WIN32
// Linux only: Wine keeps its own file security, under which no test file is protected.

class UpdateStatusTest : public ::testing::Test {
 protected:
  OfferVerifier verifier() const {
    return OfferVerifier(
        OfferTrust{signer_.public_key_text(), std::string(testing::kTestFeedHost)});
  }
  // A failed ASSERT leaves just this helper, and the calling test goes on. The offer uses the
  // default manifest fields, whose version is the 0.5.0 expected below.
  void write_journal(UpdatePhase phase) {
    Journal j{
        signer_.offer(testing::ManifestFields{}.json()), "S-1-5-21-0-0-0-1000", 1, 77, 5, phase};
    ASSERT_TRUE(write_update_journal(j).ok());
  }
  void write_result(const Progress& p) { ASSERT_TRUE(write_update_result(p).ok()); }

  testing::UpdateRoot root_;
  testing::OfferSigner signer_;
  std::filesystem::path result_ = root_.data() / "update-result.json";
};

TEST_F(UpdateStatusTest, FreshInstallationReportsNothing) {
  // Removing the folder leads update_status past the journal, and with no result file the progress
  // stays empty.
  std::filesystem::remove_all(root_.update());
  UpdateState state(verifier());
  EXPECT_FALSE(update_status(state).has_value());
}

TEST_F(UpdateStatusTest, ResultFileCapAndProtection) {
  std::string text = progress_json(Progress{"complete", "0.5.0", 100, std::nullopt});
  // Pads the record to exactly the limit. The record has 65 bytes, so 4025 blanks and the 6 bytes
  // of the extra field go in before the closing brace: 65 + 4025 + 6 = 4096. That it still reads
  // shows that an unknown field is accepted.
  text.insert(text.size() - 1, std::string(kMaxResultBytes - text.size() - 6, ' '));
  text.insert(text.size() - 1, R"(,"x":1)");
  ASSERT_EQ(text.size(), kMaxResultBytes);
  testing::UpdateRoot::write(result_, text);
  EXPECT_TRUE(read_update_result().ok());
  EXPECT_EQ(UpdateState(verifier()).progress()->phase, "complete");
  // One more blank keeps the JSON valid but makes 4097 bytes, so size is the sole ground for the
  // refusal.
  text.insert(1, " ");
  testing::UpdateRoot::write(result_, text);
  EXPECT_EQ(read_update_result().code(), "updateInvalid");
  EXPECT_FALSE(UpdateState(verifier()).progress().has_value());
  // A short, valid record again, so that the missing protection is what makes the next read fail.
  testing::UpdateRoot::write(result_, progress_json(Progress{"complete", "0.5.0", 100, {}}));
  testing::UpdateRoot::expose(result_);
  EXPECT_EQ(read_update_result().code(), "permissionDenied");
  EXPECT_FALSE(UpdateState(verifier()).progress().has_value());
}

TEST_F(UpdateStatusTest, JournalPhasesMapToProgress) {
  const std::pair<UpdatePhase, Progress> cases[] = {
      {UpdatePhase::kPrepared, {"ready", "0.5.0", 100, {}}},
      {UpdatePhase::kDispatched, {"installing", "0.5.0", 100, {}}},
      {UpdatePhase::kRollingBack, {"installing", "0.5.0", 100, {}}},
      {UpdatePhase::kManualRepair, {"failed", "0.5.0", 100, "updateRepairRequired"}},
      {UpdatePhase::kCommitted, {"complete", "0.5.0", 100, {}}},
      {UpdatePhase::kRolledBack, {"rolledBack", "0.5.0", 100, "updateRolledBack"}},
  };
  // No result file exists here, so the committed and rolled back cases stop before the clean-up
  // and the folder remains for the next journal.
  for (const auto& [phase, expected] : cases) {
    write_journal(phase);
    UpdateState state(verifier());
    EXPECT_EQ(update_status(state), expected) << phase_name(phase);
  }
}

TEST_F(UpdateStatusTest, FinishedUpdateCleansTheFolderOnce) {
  write_journal(UpdatePhase::kCommitted);
  testing::UpdateRoot::write(root_.update() / "worker.exe", "worker");
  // Matches the journal in version and phase. With no updater registered either, the conditions
  // for deleting the folder are met.
  write_result(Progress{"complete", "0.5.0", 100, std::nullopt});
  UpdateState state(verifier());
  EXPECT_EQ(update_status(state)->phase, "complete");
  EXPECT_FALSE(std::filesystem::exists(root_.update()));
  // The folder is gone now, and "complete" is not a state that awaits an outcome, so the second
  // call returns what is in memory.
  EXPECT_EQ(update_status(state)->phase, "complete");
}

TEST_F(UpdateStatusTest, ResultOfAnotherVersionOrARegisteredUpdaterKeepsTheFolder) {
  write_journal(UpdatePhase::kCommitted);
  testing::UpdateRoot::write(root_.update() / "worker.exe", "worker");
  // The phase agrees but the version does not, which is enough to keep the folder.
  write_result(Progress{"complete", "0.4.9", 100, std::nullopt});
  UpdateState state(verifier());
  EXPECT_EQ(update_status(state)->phase, "complete");
  EXPECT_TRUE(std::filesystem::exists(root_.update() / "worker.exe"));

  // Now the result matches as well, so the registration made next is what holds the folder back.
  write_result(Progress{"complete", "0.5.0", 100, std::nullopt});
  auto manager = platform::open_service_manager(platform::kManagerCreateService);
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE((*manager)
                  ->create_service("OvrimVPNUpdater",
                                   platform::ServiceRegistration{"worker --apply-update", "x",
                                                                 platform::ServiceStartType::kAuto},
                                   platform::kServiceDelete)
                  .ok());
  EXPECT_EQ(update_status(state)->phase, "complete");
  EXPECT_TRUE(std::filesystem::exists(root_.update() / "worker.exe"));
}

TEST_F(UpdateStatusTest, WorkerOutcomeIsTakenOverOnceTheFolderIsGone) {
  write_journal(UpdatePhase::kInstalling);
  write_result(Progress{"rolledBack", "0.5.0", 100, "updateRolledBack"});
  UpdateState state(verifier());
  // The state began with "rolledBack" from the result file, but as long as the folder exists the
  // journal decides and turns it into "installing". That value in turn lets the result file be
  // read again once the folder is removed.
  EXPECT_EQ(update_status(state), (Progress{"installing", "0.5.0", 100, std::nullopt}));
  std::filesystem::remove_all(root_.update());
  EXPECT_EQ(update_status(state), (Progress{"rolledBack", "0.5.0", 100, "updateRolledBack"}));
}

TEST_F(UpdateStatusTest, WhileBusyTheProgressIsReportedAsItStands) {
  write_journal(UpdatePhase::kPrepared);
  UpdateState state(verifier());
  ASSERT_TRUE(state.try_begin());
  // The journal already says prepared, but with the flag held it is not read, and no result file
  // had filled the progress at construction.
  EXPECT_FALSE(update_status(state).has_value());
  EXPECT_TRUE(state.busy()) << "the holder keeps the flag";
  state.end();
  EXPECT_EQ(update_status(state)->phase, "ready");
  // Here update_status took the flag itself, so it has to have released it on return.
  EXPECT_FALSE(state.busy());
}
#endif

}  // namespace
}  // namespace ovrim::updater
