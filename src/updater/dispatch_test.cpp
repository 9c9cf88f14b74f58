/*
 * Drives dispatch, the start retry and the restoring of failure actions against a simulated
 * machine root, with an in-memory service manager except in the last test. The fixture holds the
 * running process, the clock and the recorded pauses, threads and reconciliations as plain
 * members, which the functions in deps_ read or fill when called. A test arranges them, calls
 * dispatch() or a retry body on its own thread, and checks the journal on disk, the shared
 * UpdateState and the fake machine.
 */
#include "updater/dispatch.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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
using service::testing::FakeService;
using testing::kOwner;
using testing::kPid;
using testing::kProcessStart;
using testing::kSession;

// Members are built in declaration order: root_ comes before state_, which is made from it, and
// deps_ last, because fake_deps() takes an opener from machine_. The lambdas hold `this`, so a
// test can change now_ or running_pid_ without rebuilding deps_.
class DispatchTest : public ::testing::Test {
 public:
  // Dispatch against the in-memory service manager; the requester's process is the journal's.
  UpdaterDeps fake_deps() {
    UpdaterDeps deps;
    deps.open_manager = machine_.opener();
    // Only running_pid_ exists as a process here. Changing running_start_ alone simulates an id
    // that was reused by a later process.
    deps.identify = [this](std::uint32_t pid) -> common::Result<std::uint64_t> {
      if (pid != running_pid_) return common::make_error("updateFailed", "no such process");
      return running_start_;
    };
    deps.unix_now = [this] { return now_; };
    // Pauses are recorded, not waited for; a full retry would otherwise take 30 s (6 pauses of 5
    // s).
    deps.sleep = [this](std::chrono::seconds pause) { pauses_.push_back(pause); };
    deps.start_thread = [this](std::function<void()> body) { threads_.push_back(std::move(body)); };
    deps.reconcile = [this](UpdateState& state, bool abandoned) {
      reconciled_.push_back(abandoned);
      // Sampled inside the call, because the flag is free again by the time the retry body
      // returns.
      busy_during_reconcile_ = state.busy();
    };
    return deps;
  }

  // The in-memory manager, with `change` applied to the updater's registration whenever it is
  // created or opened.
  void hook_registration(std::function<void(FakeService&)> change) {
    struct Hooked final : platform::ServiceManager {
      FakeMachine* machine = nullptr;
      std::function<void(FakeService&)> change;
      void apply(std::string_view name) {
        auto it = machine->services.find(std::string(name));
        if (it != machine->services.end()) change(it->second);
      }
      platform::SysResult<std::unique_ptr<platform::ServiceHandle>> open_service(
          std::string_view name, std::uint32_t access) override {
        // Applied before opening, so that the handle meets the changed state. A creation has to
        // apply it afterwards, since the entry does not exist before.
        apply(name);
        return service::testing::FakeServiceManager(*machine).open_service(name, access);
      }
      platform::SysResult<std::unique_ptr<platform::ServiceHandle>> create_service(
          std::string_view name, const platform::ServiceRegistration& registration,
          std::uint32_t access) override {
        auto created = service::testing::FakeServiceManager(*machine).create_service(
            name, registration, access);
        apply(name);
        return created;
      }
    };
    deps_.open_manager =
        [this, change = std::move(change)](
            std::uint32_t) -> platform::SysResult<std::unique_ptr<platform::ServiceManager>> {
      auto manager = std::make_unique<Hooked>();
      manager->machine = &machine_;
      // Copied, not moved: the opener may be called more than once, as in the retries, and must
      // keep its function.
      manager->change = change;
      return std::unique_ptr<platform::ServiceManager>(std::move(manager));
    };
  }

  common::Status dispatch(const std::string& owner = kOwner, std::uint32_t session = kSession,
                          std::uint32_t pid = kPid) {
    return dispatch_update(owner, session, pid, state_, deps_);
  }

  UpdatePhase journal_phase() const { return load_update_journal().value().phase; }

  testing::PreparedRoot root_;
  std::shared_ptr<UpdateState> state_ = root_.make_state();
  FakeMachine machine_;
  std::uint32_t running_pid_ = kPid;
  std::uint64_t running_start_ = kProcessStart;
  std::uint64_t now_ = testing::kTestNow;
  std::vector<std::chrono::seconds> pauses_;
  std::vector<std::function<void()>> threads_;
  std::vector<bool> reconciled_;
  bool busy_during_reconcile_ = false;
  UpdaterDeps deps_ = fake_deps();
};

// The first start succeeds, so the flag is released and no retry thread is requested, while the
// progress stays at installing because the worker still has its job to do.
TEST_F(DispatchTest, RegistersTheWorkerMarksTheJournalAndStartsIt) {
  ASSERT_TRUE(dispatch().ok());
  const auto& service = machine_.services.at("OvrimVPNUpdater");
  EXPECT_EQ(service.registration.command_line,
            "\"" + (root_.update() / "worker.exe").string() + "\" --apply-update");
  EXPECT_EQ(service.registration.display_name, "Ovrim VPN update recovery");
  EXPECT_EQ(service.registration.start_type, platform::ServiceStartType::kAuto);
  ASSERT_TRUE(service.failure_actions.has_value());
  EXPECT_TRUE(service.failure_actions->on_error_stop);
  EXPECT_EQ(service.starts, 1);
  EXPECT_EQ(journal_phase(), UpdatePhase::kDispatched);
  EXPECT_EQ(state_->progress(), (Progress{"installing", "0.5.0", 100, std::nullopt}));
  EXPECT_FALSE(state_->busy());
  EXPECT_TRUE(threads_.empty());
}

TEST_F(DispatchTest, ASecondInstallIsANoOpSuccess) {
  ASSERT_TRUE(dispatch().ok());
  // The recorded calls are compared as a whole: in the three phases below, dispatch must return
  // success without adding one, so a repeated request cannot start the worker twice.
  const auto calls = machine_.calls;
  for (UpdatePhase phase :
       {UpdatePhase::kDispatched, UpdatePhase::kInstalling, UpdatePhase::kRollingBack}) {
    root_.set_phase(phase);
    EXPECT_TRUE(dispatch().ok());
    EXPECT_EQ(machine_.calls, calls);
    EXPECT_EQ(journal_phase(), phase);
  }
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").starts, 1);
}

TEST_F(DispatchTest, RefusalsRegisterNothing) {
  struct Case {
    const char* what;
    std::function<void(DispatchTest&)> arrange;
    std::string owner = kOwner;
    std::uint32_t session = kSession;
    std::uint32_t pid = kPid;
    const char* code;
  };
  // A row breaks one condition, so the expected code belongs to that condition. In the first row
  // process kPid + 1 does exist with the right start time, so identify succeeds and the refusal
  // comes from the journal naming kPid. When the requester is gone, identify's own updateFailed
  // comes back.
  const Case cases[] = {
      {"another process id", [](DispatchTest& t) { t.running_pid_ = kPid + 1; }, kOwner, kSession,
       kPid + 1, "permissionDenied"},
      {"the same id, another start time", [](DispatchTest& t) { t.running_start_ += 1; }, kOwner,
       kSession, kPid, "permissionDenied"},
      {"another user", [](DispatchTest&) {}, "S-1-5-21-0-0-0-1001", kSession, kPid,
       "permissionDenied"},
      {"another session", [](DispatchTest&) {}, kOwner, kSession + 1, kPid, "permissionDenied"},
      {"the requester is gone", [](DispatchTest& t) { t.running_pid_ = 0; }, kOwner, kSession, kPid,
       "updateFailed"},
      {"offer expired", [](DispatchTest& t) { t.now_ = 1800086400; }, kOwner, kSession, kPid,
       "updateInvalid"},
      {"repair required", [](DispatchTest& t) { t.root_.set_phase(UpdatePhase::kRepairRequired); },
       kOwner, kSession, kPid, "updateInvalid"},
      {"committed", [](DispatchTest& t) { t.root_.set_phase(UpdatePhase::kCommitted); }, kOwner,
       kSession, kPid, "updateInvalid"},
      {"installer changed",
       [](DispatchTest& t) {
         testing::UpdateRoot::write(t.root_.update() / "installer.exe", t.root_.installer() + "x");
       },
       kOwner, kSession, kPid, "updateInvalid"},
      {"worker not protected",
       [](DispatchTest& t) { testing::UpdateRoot::expose(t.root_.update() / "worker.exe"); },
       kOwner, kSession, kPid, "permissionDenied"},
      {"worker missing", [](DispatchTest& t) { fs::remove(t.root_.update() / "worker.exe"); },
       kOwner, kSession, kPid, "permissionDenied"},
      {"no service manager access",
       [](DispatchTest& t) { t.machine_.manager_error = platform::kErrorAccessDenied; }, kOwner,
       kSession, kPid, "approvalRequired"},
      {"no journal", [](DispatchTest& t) { fs::remove(t.root_.update() / "journal.json"); }, kOwner,
       kSession, kPid, "permissionDenied"},
  };
  for (const auto& c : cases) {
    DispatchTest& t = *this;
    // Undoes what the previous row changed, including an altered installer and an exposed or
    // removed worker, so that rows do not influence each other.
    root_.set_phase(UpdatePhase::kPrepared);
    testing::UpdateRoot::write(root_.update() / "installer.exe", root_.installer());
    root_.write_worker("#!/bin/sh\n");
    running_pid_ = kPid;
    running_start_ = kProcessStart;
    now_ = testing::kTestNow;
    machine_ = FakeMachine{};
    // Built again after machine_ was replaced, so that no opener from an earlier row stays in use.
    deps_ = fake_deps();
    c.arrange(t);
    const auto outcome = dispatch(c.owner, c.session, c.pid);
    EXPECT_EQ(outcome.code(), c.code) << c.what;
    EXPECT_TRUE(machine_.services.empty()) << c.what;
    EXPECT_FALSE(state_->busy()) << c.what;
    // state_ is not renewed between rows; a row that was wrongly accepted would leave its
    // installing progress behind.
    EXPECT_FALSE(state_->progress().has_value()) << c.what;
    const auto journal = load_update_journal();
    if (journal) {
      EXPECT_NE(journal->phase, UpdatePhase::kDispatched) << c.what;
    }
  }
}

TEST_F(DispatchTest, OlderOrSameVersionIsRefused) {
  auto fields = root_.fields();
  // 0.4.5 is the running version and 0.4.4 an older one. The minimum of 0.4.0 lies below both, so
  // the refusal rests on the offer not being newer.
  for (const char* version : {"\"0.4.5\"", "\"0.4.4\""}) {
    fields.version = version;
    fields.minimum_version = "\"0.4.0\"";
    root_.resign(fields);
    EXPECT_EQ(dispatch().code(), "updateInvalid") << version;
    EXPECT_TRUE(machine_.services.empty());
  }
}

TEST_F(DispatchTest, BusyStateAnswersAtOnce) {
  // The test holds the flag itself. Dispatch must fail without clearing it, since releasing a flag
  // it did not take would let another operation run beside the holder.
  ASSERT_TRUE(state_->try_begin());
  EXPECT_EQ(dispatch().code(), "updateFailed");
  EXPECT_TRUE(state_->busy());
  EXPECT_TRUE(machine_.calls.empty());
  state_->end();
}

TEST_F(DispatchTest, AForeignRegistrationMakesCreationFail) {
  machine_.create_error = platform::kErrorServiceExists;
  EXPECT_EQ(dispatch().code(), "updateFailed");
  // Registration comes before the journal change, so a failed creation leaves the phase at
  // prepared and the update can still be dispatched later.
  EXPECT_EQ(journal_phase(), UpdatePhase::kPrepared);
  EXPECT_FALSE(state_->progress().has_value());
}

TEST_F(DispatchTest, IncompleteRegistrationIsDeletedAgain) {
  hook_registration([](FakeService& s) { s.errors["failure"] = platform::kErrorAccessDenied; });
  EXPECT_EQ(dispatch().code(), "updateFailed");
  // The fake only marks the entry as deleted, so at() still finds it and its start count can be
  // read.
  EXPECT_TRUE(machine_.services.at("OvrimVPNUpdater").deleted);
  EXPECT_EQ(machine_.services.at("OvrimVPNUpdater").starts, 0);
  EXPECT_EQ(journal_phase(), UpdatePhase::kPrepared);
}

TEST_F(DispatchTest, AFailedStartRetriesSixTimesThenReconciles) {
  // Captured by reference and applied on each open, so assigning to it later decides how the next
  // attempt ends.
  platform::Win32Error start_error = platform::kErrorServiceDisabled;
  hook_registration([&start_error](FakeService& s) {
    s.start_runs = false;
    if (start_error != platform::kErrorSuccess) {
      s.errors["start"] = start_error;
    } else {
      s.errors.erase("start");
    }
  });
  // The caller gets an error although the update goes on: the journal was marked before the start,
  // so the phase stays dispatched and one retry body is queued to continue from it.
  EXPECT_EQ(dispatch().code(), "updateFailed");
  EXPECT_EQ(journal_phase(), UpdatePhase::kDispatched);
  EXPECT_EQ(state_->progress(), (Progress{"installing", "0.5.0", 100, std::nullopt}));
  ASSERT_EQ(threads_.size(), 1u);

  // Every attempt fails: six pauses of 5 s, then the reconciliation with start-abandoned set.
  threads_[0]();
  EXPECT_EQ(pauses_, std::vector<std::chrono::seconds>(6, std::chrono::seconds(5)));
  EXPECT_EQ(reconciled_, std::vector<bool>{true});
  EXPECT_TRUE(busy_during_reconcile_);
  EXPECT_FALSE(state_->busy());

  // A reconciliation is skipped while another operation holds the flag.
  pauses_.clear();
  reconciled_.clear();
  ASSERT_TRUE(state_->try_begin());
  threads_[0]();
  EXPECT_TRUE(reconciled_.empty());
  state_->end();

  // The third attempt starts it: no reconciliation.
  pauses_.clear();
  deps_.sleep = [&](std::chrono::seconds pause) {
    pauses_.push_back(pause);
    // The error is lifted during the third pause, before the registration is opened again: two
    // attempts fail, the third starts the service, and three pauses are recorded.
    if (pauses_.size() == 3) start_error = platform::kErrorSuccess;
  };
  retry_updater_start(state_, deps_);
  EXPECT_EQ(pauses_.size(), 3u);
  EXPECT_TRUE(reconciled_.empty());

  // Nothing to do once the journal has moved on.
  pauses_.clear();
  root_.set_phase(UpdatePhase::kInstalling);
  retry_updater_start(state_, deps_);
  // The pause comes before the journal is looked at, so even a retry with nothing to do pauses
  // once.
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_TRUE(reconciled_.empty());
}

TEST_F(DispatchTest, RetryGivesUpAtOnceWhenTheRegistrationCannotBeOpened) {
  root_.set_phase(UpdatePhase::kDispatched);
  retry_updater_start(state_, deps_);  // no registration in the fake
  // A registration that cannot be opened ends the retry after one pause instead of six, unlike a
  // start that fails, and the reconciliation follows directly.
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(reconciled_, std::vector<bool>{true});
}

TEST_F(DispatchTest, StartUpRestoresTheFailureActionsOfAnInterruptedUpdate) {
  auto fields = root_.fields();
  // Equal to the running version, as when the new service comes up while the worker has not yet
  // finished.
  fields.version = "\"0.4.5\"";
  root_.resign(fields);
  auto& service = machine_.services["OvrimVPNUpdater"];
  service.registration = {updater_command_line(root_.update() / "worker.exe"), "d",
                          platform::ServiceStartType::kAuto};
  struct Case {
    UpdatePhase phase;
    bool restored;
  };
  for (const Case c : {Case{UpdatePhase::kPrepared, false}, Case{UpdatePhase::kDispatched, false},
                       Case{UpdatePhase::kInstalling, true}, Case{UpdatePhase::kRollingBack, true},
                       Case{UpdatePhase::kCommitted, false}}) {
    root_.set_phase(c.phase);
    // Cleared for each phase; otherwise the actions restored for installing would still be present
    // when committed is checked.
    service.failure_actions.reset();
    restore_updater_failure_actions(*state_, machine_.opener());
    EXPECT_EQ(service.failure_actions.has_value(), c.restored) << phase_name(c.phase);
  }
  // Not for an update to another version, nor for a registration of someone else's.
  fields.version = "\"0.5.0\"";
  root_.resign(fields);
  root_.set_phase(UpdatePhase::kInstalling);
  restore_updater_failure_actions(*state_, machine_.opener());
  EXPECT_FALSE(service.failure_actions.has_value());
  fields.version = "\"0.4.5\"";
  root_.resign(fields);
  service.registration.command_line = updater_command_line(root_.update() / "other.exe");
  restore_updater_failure_actions(*state_, machine_.opener());
  EXPECT_FALSE(service.failure_actions.has_value());
}

// The whole hand-over against the stand-in service manager: the registration is written under
// the machine root and the worker really runs as the updater service.
TEST_F(DispatchTest, StandInManagerRunsTheWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
  const fs::path marker = root_.root() / "worker-ran";
  root_.write_worker("#!/bin/sh\necho \"$OVRIM_SERVICE_NAME $*\" > \"$OVRIM_ROOT/worker-ran\"\n");
  // Only the manager is swapped. The requester's process stays simulated, since nothing real has
  // to run under kPid.
  UpdaterDeps deps = fake_deps();
  deps.open_manager = system_service_manager();
  ASSERT_TRUE(dispatch_update(kOwner, kSession, kPid, state_, deps).ok());
  bool ran = false;
  // The start may return before the script has written its marker, so it is polled for about 10 s
  // (1000 times 10 ms). Comparing the whole line makes a half-written file count as not ready.
  for (int i = 0; i < 1000 && !ran; ++i) {
    std::ifstream in(marker);
    std::string line;
    ran = std::getline(in, line) && line == "OvrimVPNUpdater --apply-update";
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(testing::updater_registered(), true);
  auto opened = open_updater_registration();
  ASSERT_TRUE(opened.ok());
  EXPECT_NE(*opened, nullptr);
  EXPECT_EQ(journal_phase(), UpdatePhase::kDispatched);
}
#endif

}  // namespace
}  // namespace ovrim::updater
