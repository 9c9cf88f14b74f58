// The launcher relaunched for the requester in its session: as that user, in the installation
// folder, in a kill-on-close job that ends it or lets it go; and every refusal before a start.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "updater/testing/worker_fakes.hpp"
#include "updater/worker.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;
using testing::cat;
using testing::WorkerRoot;

// Running, not ended and waiting to be collected.
bool running(int pid) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The launcher writes what it runs as, then stays until its job ends it.
class RelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    for (const fs::path& folder : {root_.root(), root_.root() / "Program Files", root_.install()}) {
      ::chmod(folder.c_str(), 0755);
    }
    fs::create_directories(out_);
    ::chmod(out_.c_str(), 0777);
    const fs::path report = out_ / "launcher";
    WorkerRoot::write(launcher(),
                      cat({"#!/bin/sh\n", "echo \"$(id -u) $(pwd) $# $HOME $OVRIM_ROOT $$\" > '",
                           report.string(), ".tmp'\n", "mv '", report.string(), ".tmp' '",
                           report.string(), "'\n", "exec sleep 600\n"}));
    ::chmod(launcher().c_str(), 0755);
    sessions("1 1000 active\n");
  }

  fs::path launcher() const { return root_.install() / kLauncherProgram; }
  void sessions(std::string_view lines) { WorkerRoot::write(root_.root() / "sessions", lines); }

  common::Result<std::unique_ptr<LaunchedApp>> relaunch(std::string owner = testing::kOwner) {
    Journal journal = root_.journal();
    journal.owner = std::move(owner);
    WorkerDeps deps;
    deps.session_is_active = session_is_active;
    deps.install_dir = [this]() -> common::Result<fs::path> { return root_.install(); };
    return relaunch_app_as_user(journal, deps);
  }

  // The launcher's line once it wrote it.
  std::string report() const {
    const fs::path file = out_ / "launcher";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string line;
    std::getline(std::ifstream(file), line);
    return line;
  }

  WorkerRoot root_;
  fs::path out_ = root_.root() / "out";
};

TEST_F(RelaunchTest, StartsAsTheSessionUserAndEndsWithItsJob) {
  auto launched = relaunch();
  ASSERT_TRUE(launched.ok()) << launched.code();
  const std::string line = report();
  const std::string expected_start = cat({"1000 ", root_.install().string(), " 0 "});
  EXPECT_EQ(line.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(line.find(cat({" ", root_.root().string(), " "})), std::string::npos) << line;
  EXPECT_EQ((*launched)->wait(std::chrono::milliseconds(0)).outcome,
            platform::WaitOutcome::kTimedOut);
  (*launched)->close_job(std::chrono::milliseconds(5000));
  EXPECT_EQ((*launched)->wait(std::chrono::milliseconds(0)).outcome, platform::WaitOutcome::kEnded);
}

TEST_F(RelaunchTest, AReleasedJobLetsTheLauncherOutliveTheWorker) {
  auto launched = relaunch();
  ASSERT_TRUE(launched.ok()) << launched.code();
  const std::string line = report();
  const int pid = std::stoi(line.substr(line.rfind(' ') + 1));
  ASSERT_TRUE((*launched)->release_job().ok());
  launched->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running(pid));
  ::kill(pid, SIGKILL);
}

// The worker's own relaunch in the confirmation step: the launcher runs for the requester, the
// new service (the test here) writes the marker, the step succeeds and the launcher stays after
// the commit.
TEST_F(RelaunchTest, TheRelaunchedLauncherLetsTheUpdateConfirm) {
  WorkerDeps deps = root_.deps();
  deps.relaunch_app_as_user = nullptr;  // the machine's
  deps.session_is_active = session_is_active;
  deps.sleep = [this](std::chrono::milliseconds d) {
    // Once the launcher runs, the new service confirms as the new app asks it to.
    if (fs::exists(out_ / "launcher") && !fs::exists(root_.update() / kConfirmedFile)) {
      WorkerRoot::write(root_.update() / kConfirmedFile, "0.5.0");
    }
    std::this_thread::sleep_for(d);
  };
  auto context = root_.context(deps);
  ASSERT_TRUE(await_confirmation(*context).ok());
  const std::string line = report();
  EXPECT_EQ(line.substr(0, 5), "1000 ");
  ASSERT_TRUE(settle_relaunch(*context).ok());
  context.reset();
  const int pid = std::stoi(line.substr(line.rfind(' ') + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running(pid));
  ::kill(pid, SIGKILL);
}

TEST_F(RelaunchTest, RefusalsStartNothing) {
  struct Case {
    const char* what;
    std::string sessions;
    std::string owner;
    mode_t launcher_mode;
    const char* code;
  };
  const Case cases[] = {
      {"session disconnected", "1 1000 disconnected\n", testing::kOwner, 0755, "updateFailed"},
      {"no such session", "2 1000 active\n", testing::kOwner, 0755, "updateFailed"},
      {"another user's session", "1 1001 active\n", testing::kOwner, 0755, "permissionDenied"},
      {"the owner is someone else", "1 1000 active\n", "S-1-5-21-0-0-0-1002", 0755,
       "permissionDenied"},
      {"launcher writable by others", "1 1000 active\n", testing::kOwner, 0777, "permissionDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessions(c.sessions);
    ::chmod(launcher().c_str(), c.launcher_mode);
    const auto launched = relaunch(c.owner);
    EXPECT_EQ(launched.code(), c.code);
    EXPECT_FALSE(fs::exists(out_ / "launcher"));
  }
}
#endif

}  // namespace
}  // namespace ovrim::updater
