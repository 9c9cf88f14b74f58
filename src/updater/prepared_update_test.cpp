#include "updater/prepared_update.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "service/cli/fake_service_manager.hpp"
#include "updater/journal.hpp"
#include "updater/testing/prepared_root.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
// Linux only: the prepared update lives in a simulated machine root whose files the stand-ins
// check by owner and mode.

namespace fs = std::filesystem;
using service::testing::FakeMachine;
using testing::kOwner;
using testing::kProcessStart;
using testing::kSession;

// The members are public because the case table below reaches them through a PreparedUpdateTest&,
// which a derived test class may not do with protected ones.
class PreparedUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto read = state_->verifier().verify_update_offer(root_.offer(), testing::kTestNow);
    ASSERT_TRUE(read.ok());
    manifest_ = *read;
    deps_.open_manager = machine_.opener();
    // Only notes the flag it was given, so the journal stays as the test arranged it.
    deps_.reconcile = [this](UpdateState&, bool abandoned) { reconciled_.push_back(abandoned); };
  }

  // The number of chunks hashed by one fingerprint check.
  std::pair<common::Status, int> fingerprint() {
    // Zero reads with a good status mean that the remembered record was enough.
    int reads = 0;
    auto outcome = check_installer_fingerprint(*state_, manifest_, [&](std::size_t) { ++reads; });
    return {std::move(outcome), reads};
  }

  // Offer and manifest stay the same; a test varies the requester or the files around them.
  common::Result<bool> reuse(const Requester& who) {
    return reuse_prepared_update(*state_, root_.offer(), manifest_, who, deps_);
  }

  // Moves the installer's last write a few seconds back without changing its bytes.
  void touch_installer(long seconds_back) {
    const auto path = root_.update() / "installer.exe";
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(seconds_back));
  }

  testing::PreparedRoot root_;
  // Built from root_, which therefore has to be declared before it.
  std::shared_ptr<UpdateState> state_ = root_.make_state();
  Manifest manifest_;
  FakeMachine machine_;
  UpdaterDeps deps_;
  std::vector<bool> reconciled_;
  Requester requester_{kOwner, kSession, testing::kPid, kProcessStart};
};

TEST_F(PreparedUpdateTest, AnUnchangedInstallerIsHashedOnce) {
  // Nothing is remembered yet, so this check has to hash the file.
  auto [first, first_reads] = fingerprint();
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first_reads, 0);
  ASSERT_TRUE(state_->verified_installer().has_value());
  // Without a recorded last write, the touch further down could go unnoticed.
  EXPECT_TRUE(state_->verified_installer()->modified.has_value());

  auto [second, second_reads] = fingerprint();
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second_reads, 0);

  // A new last write time (same bytes) makes it prove the file again.
  touch_installer(7);
  auto [third, third_reads] = fingerprint();
  EXPECT_TRUE(third.ok());
  EXPECT_GT(third_reads, 0);
}

TEST_F(PreparedUpdateTest, FingerprintRefusals) {
  // Leaves a record behind, so that the next step has something to forget.
  ASSERT_TRUE(fingerprint().first.ok());
  // Another size fails before hashing and forgets the record.
  testing::UpdateRoot::write(root_.update() / "installer.exe", root_.installer() + "x");
  auto [longer, longer_reads] = fingerprint();
  EXPECT_EQ(longer.code(), "updateInvalid");
  EXPECT_EQ(longer_reads, 0);
  EXPECT_FALSE(state_->verified_installer().has_value());

  // Same size, other bytes: hashed, refused.
  std::string other = root_.installer();
  // One byte differs and the length is the same, so the size test passes and only the hash can
  // tell.
  other[0] = 'j';
  testing::UpdateRoot::write(root_.update() / "installer.exe", other);
  auto [changed, changed_reads] = fingerprint();
  EXPECT_EQ(changed.code(), "updateInvalid");
  EXPECT_GT(changed_reads, 0);

  // The right bytes are put back first, which leaves the missing protection as the only reason for
  // the refusal.
  testing::UpdateRoot::write(root_.update() / "installer.exe", root_.installer());
  testing::UpdateRoot::expose(root_.update() / "installer.exe");
  EXPECT_EQ(fingerprint().first.code(), "permissionDenied");
}

TEST_F(PreparedUpdateTest, TheSameOfferIsReusedForAnotherProcessOfTheSameUser) {
  // Only the owner stays the same; session, pid and process start all differ, and each must show
  // up in the journal.
  const Requester relaunched{kOwner, kSession + 1, 777, kProcessStart + 5};
  const auto reused = reuse(relaunched);
  ASSERT_TRUE(reused.ok()) << reused.error().detail;
  EXPECT_TRUE(*reused);
  // One call, with the flag false.
  EXPECT_EQ(reconciled_, std::vector<bool>{false});
  EXPECT_EQ(state_->progress(), (Progress{"ready", "0.5.0", 100, std::nullopt}));
  const auto journal = load_update_journal().value();
  EXPECT_EQ(journal.session, kSession + 1);
  EXPECT_EQ(journal.pid, 777u);
  EXPECT_EQ(journal.process_start, kProcessStart + 5);
  EXPECT_EQ(journal.phase, UpdatePhase::kPrepared);
  // The journal is rewritten for the new process, but its phase and offer must come through
  // unchanged.
  EXPECT_EQ(journal.update, root_.offer());
}

TEST_F(PreparedUpdateTest, WhatMakesItDownloadAgainOrRefuse) {
  struct Case {
    const char* what;
    std::function<void(PreparedUpdateTest&)> arrange;
    Requester who;
    std::optional<bool> reused;  // none: refused with `code`
    const char* code;
  };
  const Requester other_user{"S-1-5-21-0-0-0-1001", kSession, 9, 9};
  // The first four cases find nothing to reuse and return false: no journal, another owner,
  // another offer, or an update already committed. The others are refused with a code. In "updater
  // registered", naming the key with operator[] is enough to create the service entry.
  const Case cases[] = {
      {"no journal", [](PreparedUpdateTest& t) { fs::remove(t.root_.update() / "journal.json"); },
       requester_, false, nullptr},
      {"another user", [](PreparedUpdateTest&) {}, other_user, false, nullptr},
      {"another offer",
       [](PreparedUpdateTest& t) {
         auto journal = t.root_.journal();
         journal.update.signature = "AAAA";
         // In a lambda the ASSERT ends only the arranging step; the case itself still runs.
         ASSERT_TRUE(write_update_journal(journal).ok());
       },
       requester_, false, nullptr},
      {"committed update",
       [](PreparedUpdateTest& t) { t.root_.set_phase(UpdatePhase::kCommitted); }, requester_, false,
       nullptr},
      {"dispatched update",
       [](PreparedUpdateTest& t) { t.root_.set_phase(UpdatePhase::kDispatched); }, requester_,
       std::nullopt, "updateFailed"},
      {"repair required",
       [](PreparedUpdateTest& t) { t.root_.set_phase(UpdatePhase::kRepairRequired); }, requester_,
       std::nullopt, "updateFailed"},
      {"updater registered", [](PreparedUpdateTest& t) { t.machine_.services["OvrimVPNUpdater"]; },
       requester_, std::nullopt, "updateFailed"},
      {"service manager unavailable",
       [](PreparedUpdateTest& t) { t.machine_.manager_error = platform::kErrorAccessDenied; },
       requester_, std::nullopt, "serviceUnavailable"},
      {"worker not protected",
       [](PreparedUpdateTest& t) { testing::UpdateRoot::expose(t.root_.update() / "worker.exe"); },
       requester_, std::nullopt, "permissionDenied"},
      {"installer changed",
       [](PreparedUpdateTest& t) {
         testing::UpdateRoot::write(t.root_.update() / "installer.exe", "short");
       },
       requester_, std::nullopt, "updateInvalid"},
  };
  for (const auto& c : cases) {
    PreparedUpdateTest& t = *this;
    // Repeated for each case, because earlier ones remove the journal or leave another phase or
    // offer in it.
    t.root_.set_phase(UpdatePhase::kPrepared);
    // Reset by assignment, because deps_ still holds the opener taken from this object in SetUp.
    machine_ = FakeMachine{};
    // Cleared so that the check at the end of the loop can tell that neither false nor an error
    // sets "ready".
    state_->replace_progress(std::nullopt);
    c.arrange(t);
    const auto outcome = reuse(c.who);
    if (c.reused) {
      ASSERT_TRUE(outcome.ok()) << c.what;
      EXPECT_EQ(*outcome, *c.reused) << c.what;
    } else {
      EXPECT_EQ(outcome.code(), c.code) << c.what;
    }
    EXPECT_FALSE(state_->progress().has_value()) << c.what;
    // Put the files back for the next case.
    testing::UpdateRoot::write(root_.update() / "installer.exe", root_.installer());
    // One case exposes the worker file, so it is written anew along with the installer.
    root_.write_worker("#!/bin/sh\n");
  }
}

TEST_F(PreparedUpdateTest, TheDownloadTaskReleasesBusyEvenWhenItNeverRuns) {
  // The task only clears `busy`, so the test sets it first, as a caller has to.
  ASSERT_TRUE(state_->try_begin());
  {
    // run() is never called. Leaving the scope destroys the context with the task still queued,
    // and the last reference to its BusyRelease goes with it.
    asio::io_context never_run;
    spawn_download_task(never_run.get_executor(), manifest_, root_.offer(), requester_, state_,
                        DownloadSettings{});
    EXPECT_TRUE(state_->busy());
  }
  EXPECT_FALSE(state_->busy());
}

TEST_F(PreparedUpdateTest, TheDownloadTaskEndsWithItsOutcomeAndReleasesBusy) {
  ASSERT_TRUE(state_->try_begin());
  asio::thread_pool pool(1);
  DownloadSettings settings;
  settings.client.connect_timeout = std::chrono::seconds(5);
  // Nothing listens on port 9 of the loopback: the request fails at once.
  settings.fetch_address = [](const OfferUrl& url) { return "https://127.0.0.1:9" + url.path; };
  spawn_download_task(pool.get_executor(), manifest_, root_.offer(), requester_, state_, settings);
  // Waits for the task to finish, so the state is read only after the download has failed.
  pool.join();
  EXPECT_FALSE(state_->busy());
  // The task hands no status back, so the error code has to arrive through the progress.
  EXPECT_EQ(state_->progress(), (Progress{"failed", "0.5.0", 0, std::string("updateUnavailable")}));
}
#endif

}  // namespace
}  // namespace ovrim::updater
