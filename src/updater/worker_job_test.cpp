// The worker's programs as real child processes in the machine's kill-on-close jobs.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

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
using testing::WorkerRoot;

// Whether the process has ended (gone, or a zombie nobody collected yet).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool ended_within(int pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int read_pid(const fs::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

using testing::write_program;

// The setup program starts a grandchild and both hang; at the 180 s limit on the worker's clock
// the job ends both.
TEST(UpdateWorkerJob, AHangingSetupProgramIsEndedWithItsGrandchildAtTheLimit) {
  WorkerRoot root;
  const fs::path setup_pid = root.root() / "setup.pid";
  const fs::path grandchild_pid = root.root() / "grandchild.pid";
  write_program(
      root.update() / "installer.exe",
      testing::cat({"#!/bin/sh\nsleep 600 &\necho $! > '", grandchild_pid.string(), ".tmp'\nmv '",
                    grandchild_pid.string(), ".tmp' '", grandchild_pid.string(), "'\necho $$ > '",
                    setup_pid.string(), "'\nwait\n"}));
  WorkerDeps deps = root.deps();
  deps.spawn_in_job = nullptr;  // the machine's jobs
  auto advance = deps.sleep;
  deps.sleep = [&, advance](std::chrono::milliseconds d) {
    // The limit is only reached once both processes are surely running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(grandchild_pid) && fs::exists(setup_pid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    advance(d);
  };
  auto context = root.context(deps);
  const auto outcome = run_installer(*context);
  EXPECT_EQ(outcome.code(), "updateFailed");
  EXPECT_GE(root.slept(), std::chrono::milliseconds(180000));
  ASSERT_TRUE(fs::exists(grandchild_pid));
  const int setup = read_pid(setup_pid);
  const int grandchild = read_pid(grandchild_pid);
  ASSERT_GT(setup, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended_within(setup, std::chrono::seconds(10)));
  EXPECT_TRUE(ended_within(grandchild, std::chrono::seconds(10)));
  if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
}

// The command lines as the setup program and the new service program receive them, and the
// version check's exit code deciding the step.
TEST(UpdateWorkerJob, SetupThenVersionCheckWithTheirArguments) {
  WorkerRoot root;
  const fs::path log = root.root() / "arguments.log";
  write_program(root.update() / "installer.exe",
                testing::cat({"#!/bin/sh\necho \"setup $*\" >> '", log.string(), "'\nexit 0\n"}));
  write_program(root.install() / kServiceProgram,
                testing::cat({"#!/bin/sh\necho \"service $*\" >> '", log.string(),
                              "'\n[ \"$2\" = 0.5.0 ]\n"}));
  WorkerDeps deps = root.deps();
  deps.spawn_in_job = nullptr;
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.clock = &common::SystemClock::instance();
  auto context = root.context(deps);
  ASSERT_TRUE(run_installer(*context).ok());
  EXPECT_EQ(WorkerRoot::read(log), testing::cat({"setup /S /UPDATE /D=", root.install().string(),
                                                 "\nservice --expect-version 0.5.0\n"}));
  context->manifest.version = "0.6.0";
  EXPECT_EQ(run_installer(*context).code(), "updateFailed");
}
#endif

}  // namespace
}  // namespace ovrim::updater
