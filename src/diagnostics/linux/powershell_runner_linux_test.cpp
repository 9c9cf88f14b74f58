// The collector runner's Linux-only cases: spawn refusals by file mode, and children that the
// stand-in for powershell leaves behind.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include "platform/testing/temp_folder.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/testing/fake_powershell_host.hpp"

namespace ovrim::diagnostics::powershell_runner_linux_test {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;
using testing::fake_host;
using testing::SteppedHost;
using testing::without_duration;

// Covers a missing folder, a missing file and a file without the execute bit. The first two must
// give the same record.
TEST(PowerShellRunner, SpawnFailuresByErrorKind) {
  platform::testing::TempFolder folder;
  const auto not_executable = folder.path() / "powershell";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  PowerShellHost host = fake_host();
  host.program = folder.path() / "missing" / "powershell";
  EXPECT_EQ(without_duration(run_powershell(host, "#fake:empty")),
            R"({"commandStarted":false,"osCode":2,"reason":"spawnFailed","status":"notFound"})");
  host.program = folder.path() / "powershell.missing";
  EXPECT_EQ(without_duration(run_powershell(host, "#fake:empty")),
            R"({"commandStarted":false,"osCode":2,"reason":"spawnFailed","status":"notFound"})");
  host.program = not_executable;
  EXPECT_EQ(
      without_duration(run_powershell(host, "#fake:empty")),
      R"({"commandStarted":false,"osCode":5,"reason":"spawnFailed","status":"permissionDenied"})");
  // without_duration hides the duration, so the raw record is checked here. A command that never
  // started has no data member at all, whereas the started runs below have one that is null.
  const auto record = run_powershell(host, "#fake:empty");
  EXPECT_NE(record.find("durationMs"), nullptr);
  EXPECT_EQ(record.find("data"), nullptr);
}

// The program exits with code 0, but its own child keeps the output open. The runner must give up
// after the output wait instead of reading until that child ends.
TEST(PowerShellRunner, AChildHoldingTheOutputDoesNotHoldTheRunner) {
  platform::testing::TempFolder folder;
  const auto pid_file = folder.path() / "grandchild.pid";
  PowerShellHost host = fake_host();
  host.output_wait = kOutputWait;
  const auto begun = std::chrono::steady_clock::now();
  const auto record = run_powershell(host, "#fake:grandchild:" + pid_file.string());
  const auto took = std::chrono::steady_clock::now() - begun;

  // The pid file may appear late, so it is polled for up to 200 times 10 ms, about 2 s. A missing
  // or empty file leaves the number at 0.
  int grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  // The check matters because kill with pid 0 would signal the test's own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);

  EXPECT_EQ(
      without_duration(record),
      R"({"commandStarted":true,"data":null,"exitCode":0,"reason":"outputReadFailed","status":"unavailable"})");
  EXPECT_LT(took, 10s);  // the output wait is 500 ms; the child sleeps 30 s
}

// Signal 0 only asks whether the pid exists. A dead process not yet reaped still answers, so state
// Z counts as gone too.
bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold ")", so the last one is taken; the
  // state letter follows after one space.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The timeout is reached by stepping the host's clock. Time first moves once the grandchild's pid
// is known, so the run can't be ended before there is a grandchild to end.
TEST(PowerShellRunner, EndingAHungRunEndsEverythingItStarted) {
  platform::testing::TempFolder folder;
  const auto pid_file = folder.path() / "grandchild.pid";
  SteppedHost stepped(1000ms);
  int grandchild = 0;
  stepped.host.pause = [&](std::chrono::milliseconds) {
    // Waits at most 1000 times 10 ms in the first pause; once the pid is known, later pauses only
    // advance the clock.
    for (int i = 0; i < 1000 && grandchild == 0; ++i) {
      std::ifstream(pid_file) >> grandchild;
      if (grandchild == 0) std::this_thread::sleep_for(10ms);
    }
    stepped.clock.advance(1000ms);
  };
  const auto record = run_powershell(stepped.host, "#fake:grandchild-hang:" + pid_file.string());
  // Stops here when no pid was read, as the calls below would otherwise act on pid 0.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // The grandchild may take a moment to disappear, so it gets up to about 5 s.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  // Keeps a failed test from leaving the process behind.
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_EQ(
      without_duration(record),
      R"({"commandStarted":true,"data":null,"exitCode":1,"reason":"commandTimeout","status":"timeout"})");
}

}  // namespace
}  // namespace ovrim::diagnostics::powershell_runner_linux_test
