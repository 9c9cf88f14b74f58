// The stand-in service manager's own rules, with a real service process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/uuid.hpp"
#include "platform/service_manager.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own machine root by pointing OVRIM_ROOT at a fresh temporary folder. A test
// that starts a process keeps its id in `pid`, so that TearDown can end it even after a failed
// assertion.
class StandInManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, so no folder is made without root.
    if (::geteuid() != 0) GTEST_SKIP() << "registering services needs root";
    root = fs::temp_directory_path() / ("ovrim-scm-" + common::format_uuid(common::new_uuid_v4()));
    fs::create_directories(root);
    // The optional keeps "was not set" apart from "was set to nothing", so TearDown can restore
    // either.
    if (const char* old = ::getenv("OVRIM_ROOT")) old_root = old;
    ::setenv("OVRIM_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    // The test for a positive id matters: kill(-1, SIGKILL) would go to every process that root
    // may signal.
    if (pid > 0) ::kill(pid, SIGKILL);
    if (old_root) {
      ::setenv("OVRIM_ROOT", old_root->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A service whose program never reports: the manager's START_PENDING stays.
  std::unique_ptr<ServiceHandle> started_silent_service(ServiceManager& manager) {
    // The program is /bin/sleep with the argument 600: it outlives the test and never writes a
    // status file.
    auto created = manager.create_service(
        "Silent", {"/bin/sleep 600", "Silent", ServiceStartType::kDemand}, 0);
    EXPECT_TRUE(created);
    EXPECT_EQ((*created)->start(), kErrorSuccess);
    const auto status = (*created)->query_status();
    EXPECT_EQ(status->state, kStateStartPending);
    // The status is the only source of the id, as start() does not return it.
    pid = static_cast<pid_t>(status->process_id);
    return std::move(*created);
  }

  fs::path root;
  std::optional<std::string> old_root;
  pid_t pid = -1;
};

// Follows one service from unregistered through START_PENDING to a killed process, and checks
// which controls each state refuses.
TEST_F(StandInManagerTest, ControlsFollowTheServiceState) {
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->open_service("Silent", kServiceQueryStatus).error(),
            kErrorServiceDoesNotExist);
  auto service = started_silent_service(**manager);
  EXPECT_EQ(service->start(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(service->stop(), kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ((*manager)
                ->create_service("Silent", {"/bin/true", "x", ServiceStartType::kDemand}, 0)
                .error(),
            kErrorServiceExists);
  // A service process that ends without reporting reads as stopped with the system's code.
  ::kill(pid, SIGKILL);
  // kill() returns before the process has ended, so the state is polled, at most 10000 times a
  // millisecond apart, about ten seconds.
  for (int i = 0; i < 10000 && service->query_status()->state != kStateStopped; ++i) ::usleep(1000);
  const auto status = service->query_status();
  EXPECT_EQ(status->state, kStateStopped);
  // The status file still holds the START_PENDING line; the stopped state and this code are made
  // up by the manager while reading.
  EXPECT_EQ(status->win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(service->stop(), kErrorServiceNotActive);
}

// Deleting a live service only marks it. The mark must refuse a second deletion, a start and a new
// registration of the name until the process has ended.
TEST_F(StandInManagerTest, ARunningServiceIsDeletedOnceItsProcessHasGone) {
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager);
  auto service = started_silent_service(**manager);
  EXPECT_EQ(service->remove(), kErrorSuccess);
  EXPECT_EQ(service->remove(), kErrorServiceMarkedForDelete);
  EXPECT_EQ(service->start(), kErrorServiceMarkedForDelete);
  EXPECT_EQ((*manager)
                ->create_service("Silent", {"/bin/true", "x", ServiceStartType::kDemand}, 0)
                .error(),
            kErrorServiceMarkedForDelete);
  // While the process lives, the marked service can still be opened, so its status stays visible.
  EXPECT_TRUE((*manager)->open_service("Silent", kServiceQueryStatus));
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 10000 && service->query_status()->state != kStateStopped; ++i) ::usleep(1000);
  // This call does the deletion itself: it finds the mark and a stopped service, removes the
  // folder and reports that there is no such service.
  EXPECT_EQ((*manager)->open_service("Silent", kServiceQueryStatus).error(),
            kErrorServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(root / "services" / "Silent"));
}

// Each case writes a RUNNING line with the id of a real live process. Only that process's
// environment differs, so it alone decides between running and stopped.
TEST_F(StandInManagerTest, TheStatusPidCountsOnlyForThisServiceOfThisMachineRoot) {
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager);
  auto created = (*manager)->create_service(
      "Silent", {"/bin/sleep 600", "Silent", ServiceStartType::kDemand}, 0);
  ASSERT_TRUE(created);
  // `service` and `machine_root` go into the child's environment; `state` is what the manager
  // should then report for "Silent".
  struct Case {
    const char* name;
    std::string service;
    std::string machine_root;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"this service of this root", "Silent", root.string(), kStateRunning},
      {"this service of another root", "Silent", (root / "other").string(), kStateStopped},
      {"another service of this root", "Other", root.string(), kStateStopped},
  };
  for (const auto& c : cases) {
    std::string name_entry = "OVRIM_SERVICE_NAME=" + c.service;
    std::string root_entry = "OVRIM_ROOT=" + c.machine_root;
    // This is the child's entire environment, as execve replaces the inherited one. The pointers
    // lead into the two strings above, which must live until then.
    char* envp[] = {name_entry.data(), root_entry.data(), nullptr};
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid = ::fork();
    if (pid == 0) {
      ::execve(sleep_path, argv, envp);
      ::_exit(127);
    }
    // The process must have its own environment before the manager looks.
    const auto environ_path = "/proc/" + std::to_string(pid) + "/environ";
    // Looks up to 2000 times, a millisecond apart, about two seconds.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(environ_path, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (text.find(name_entry) != std::string::npos) break;  // the parent has no such entry
      ::usleep(1000);
    }
    // Plays the part of the service's own report: the state, the process id, then the exit code
    // and the remaining numbers.
    std::ofstream(root / "services" / "Silent" / "status", std::ios::trunc)
        << "RUNNING " << pid << " 0 0 20000\n";
    const auto status = (*created)->query_status();
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->state, c.state) << c.name;
    // In the first case stop() really sends SIGTERM to the child. In the others the line reads as
    // stopped, so no signal is sent to the stranger.
    EXPECT_EQ((*created)->stop(), c.state == kStateRunning ? kErrorSuccess : kErrorServiceNotActive)
        << c.name;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped and its id may be used again, so TearDown must not signal it.
    pid = -1;
  }
}

// Registration accepts a disabled service and only start() refuses it. A name that would lead out
// of the services folder is refused as invalid, not as absent.
TEST_F(StandInManagerTest, ADisabledServiceDoesNotStart) {
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager);
  auto created =
      (*manager)->create_service("Off", {"/bin/true", "Off", ServiceStartType::kDisabled}, 0);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->start(), kErrorServiceDisabled);
  EXPECT_EQ((*manager)->open_service("../Off", kServiceQueryStatus).error(), kErrorInvalidName);
}

}  // namespace
}  // namespace ovrim::platform
