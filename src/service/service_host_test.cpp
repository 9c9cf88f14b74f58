/*
 * Drives service_main on a thread of its own against fakes and checks the states it reports.
 * FakeManager keeps the handler that the host registers and lets a test send controls through it,
 * while the recording status handle collects the reports. The fixture swaps in passing start
 * steps, fake pipes and fake work. A test sets up its failure before run(), and finish() joins the
 * host before the final reports are read.
 */
#include "service/service_host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "service/test_fakes.hpp"
#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

using platform::ServiceRunState;
using testing::eventually;

// The service manager's side: takes the registration and delivers controls.
class FakeManager {
 public:
  RegisterHandlerFn registration() {
    return [this](std::string_view name, platform::ServiceControlHandler handler)
               -> common::Result<std::shared_ptr<platform::ServiceStatusHandle>> {
      // Read at call time through `this`, so a test can still set it after the fixture has stored
      // the registration.
      if (refuse) return common::make_error("serviceUnavailable");
      std::lock_guard lock(mutex_);
      name_ = std::string(name);
      handler_ = std::move(handler);
      return std::shared_ptr<platform::ServiceStatusHandle>(status);
    };
  }
  std::uint32_t control(std::uint32_t code, std::uint32_t event_type = 0) {
    // The handler is copied under the lock and called outside it, so the mutex is not held while
    // the host's code runs.
    platform::ServiceControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler(code, event_type);
  }
  std::string name() {
    std::lock_guard lock(mutex_);
    return name_;
  }

  std::shared_ptr<testing::RecordingStatus> status = std::make_shared<testing::RecordingStatus>();
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::string name_;
  platform::ServiceControlHandler handler_;
};

// Start steps that all pass, with a hook in the installation check.
class PassingSteps final : public StartupSteps {
 public:
  common::Status validate_install() override {
    // Runs on the host's thread, after START_PENDING was reported and before the runtime is built.
    if (during_start) during_start();
    return failure.empty() ? common::Status() : common::Status(common::make_error(failure));
  }
  common::Result<std::filesystem::path> data_dir() override {
    return std::filesystem::temp_directory_path();
  }
  common::Status create_protected_directory(const std::filesystem::path&) override { return {}; }
  void start_journal() override {}
  bool is_protected(const std::filesystem::path&) override { return false; }
  void clear_stale_outer_route(const std::filesystem::path&) override {}
  void flush_dns_cache() override {}

  std::function<void()> during_start;
  std::string failure;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  ServiceHostTest() {
    options.register_handler = manager.registration();
    options.startup = steps;
    options.pipes = pipes;
    // The engine and dispatcher stay null, so the host builds its real ones around this fake work.
    options.work = std::make_shared<testing::FakeWork>();
    options.worker_threads = 2;
  }
  ~ServiceHostTest() override {
    // A std::thread destroyed while still joinable ends the process; after finish() there is
    // nothing left to join.
    if (host.joinable()) host.join();
  }
  void run() {
    host = std::thread([this] { service_main(options); });
  }
  void finish() { host.join(); }

  FakeManager manager;
  std::shared_ptr<PassingSteps> steps = std::make_shared<PassingSteps>();
  std::shared_ptr<testing::FakePipes> pipes =
      std::make_shared<testing::FakePipes>(runtime_timers());
  ServiceOptions options;
  std::thread host;
};

TEST_F(ServiceHostTest, ReportsEveryStateOfAnOrderlyRun) {
  run();
  ASSERT_TRUE(eventually([&] { return manager.status->reported(ServiceRunState::kRunning); }));
  EXPECT_EQ(manager.name(), "OvrimVPN");
  EXPECT_EQ(manager.control(4), 0u);  // interrogate: no new report
  EXPECT_EQ(manager.status->reports().size(), 2u);
  EXPECT_EQ(manager.control(1), 0u);
  finish();
  const auto reports = manager.status->reports();
  ASSERT_EQ(reports.size(), 4u);
  // Controls are accepted only in the running state: the other three reports carry an empty mask.
  const struct {
    ServiceRunState state;
    std::uint32_t accepted;
  } expected[] = {{ServiceRunState::kStartPending, 0},
                  {ServiceRunState::kRunning, 0x45},
                  {ServiceRunState::kStopPending, 0},
                  {ServiceRunState::kStopped, 0}};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].state, expected[i].state) << i;
    EXPECT_EQ(reports[i].controls_accepted, expected[i].accepted) << i;
    EXPECT_EQ(reports[i].win32_exit_code, 0u) << i;
    EXPECT_EQ(reports[i].checkpoint, 0u) << i;
    EXPECT_EQ(reports[i].wait_hint_ms, 20000u) << i;
  }
}

TEST_F(ServiceHostTest, AStopDuringTheStartStepsStillPassesThroughRunning) {
  // Both controls arrive on the host's own thread before the run loop starts, so the stop has to
  // wait in the notifications until the loop reads it.
  steps->during_start = [this] {
    manager.control(1);
    manager.control(5);
  };
  run();
  finish();
  EXPECT_EQ(
      manager.status->states(),
      (std::vector<ServiceRunState>{ServiceRunState::kStartPending, ServiceRunState::kRunning,
                                    ServiceRunState::kStopPending, ServiceRunState::kStopped}));
  EXPECT_EQ(manager.status->reports().back().win32_exit_code, 0u);
}

TEST_F(ServiceHostTest, AFailedStartStepStopsWithExitCodeOne) {
  // The failing check gives run_startup_steps a code word, so run_on_runtime is skipped and
  // STOPPED directly follows START_PENDING.
  steps->failure = "permissionDenied";
  run();
  finish();
  EXPECT_EQ(manager.status->states(), (std::vector<ServiceRunState>{ServiceRunState::kStartPending,
                                                                    ServiceRunState::kStopped}));
  EXPECT_EQ(manager.status->reports().back().win32_exit_code, 1u);
}

TEST_F(ServiceHostTest, APipeHeldElsewhereNeverReportsRunning) {
  // Here the start steps pass and the failure comes from the run loop on the built runtime; its
  // code word leads to the same exit code 1.
  pipes->fail_first = true;
  run();
  finish();
  EXPECT_EQ(manager.status->states(), (std::vector<ServiceRunState>{ServiceRunState::kStartPending,
                                                                    ServiceRunState::kStopped}));
  EXPECT_EQ(manager.status->reports().back().win32_exit_code, 1u);
}

TEST_F(ServiceHostTest, NoRegistrationMeansNoReport) {
  // With no status handle, service_main returns before its first report.
  manager.refuse = true;
  run();
  finish();
  EXPECT_TRUE(manager.status->states().empty());
}

}  // namespace
}  // namespace ovrim::service
