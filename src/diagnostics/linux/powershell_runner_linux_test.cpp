// The collector runner against a real child: the test tree's stand-in for powershell.exe.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/powershell_runner.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;

PowerShellHost fake_host() {
  PowerShellHost host = system_powershell_host();
  host.program = OVRIM_FAKE_POWERSHELL;
  return host;
}

// The record without its duration, which varies from run to run.
std::string without_duration(json::Value record) {
  auto& members = record.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key_view() == "durationMs"; });
  return compact_json(record);
}

TEST(PowerShellRunner, OutcomesOfFinishedRuns) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"#fake:json:{\"b\":1,\"a\":[true]}",
       R"({"commandStarted":true,"data":{"a":[true],"b":1},"exitCode":0,"reason":"completed","status":"collected"})"},
      {"#fake:boms:3:{\"a\":1}",
       R"({"commandStarted":true,"data":{"a":1},"exitCode":0,"reason":"completed","status":"collected"})"},
      {"#fake:empty",
       R"({"commandStarted":true,"data":null,"exitCode":0,"reason":"invalidOutput","status":"unavailable"})"},
      {"#fake:text:not json",
       R"({"commandStarted":true,"data":null,"exitCode":0,"reason":"invalidOutput","status":"unavailable"})"},
      {"#fake:exit:3",
       R"({"commandStarted":true,"data":{},"exitCode":3,"reason":"commandFailed","status":"unavailable"})"},
      {"#fake:error:18:-2147024891",
       R"({"commandStarted":true,"data":null,"errorCategory":18,"exitCode":1,"osCode":-2147024891,"reason":"powershellException","status":"permissionDenied"})"},
      {"#fake:error:13:-2146233087",
       R"({"commandStarted":true,"data":null,"errorCategory":13,"exitCode":1,"osCode":-2146233087,"reason":"powershellException","status":"unavailable"})"},
      {"#fake:json:{\"bounded\":true,\"records\":[]}",
       R"({"commandStarted":true,"data":{"bounded":true,"records":[]},"exitCode":0,"reason":"completed","status":"truncated"})"},
      {"#fake:bytes:262144", R"({"commandStarted":true,"data":")" + std::string(262142, 'a') +
                                 R"(","exitCode":0,"reason":"completed","status":"collected"})"},
      {"#fake:bytes:262145",
       R"({"commandStarted":true,"data":null,"exitCode":0,"reason":"outputLimit","status":"truncated"})"},
      {"unknown script",
       R"({"commandStarted":true,"data":null,"exitCode":95,"reason":"commandFailed","status":"unavailable"})"},
  };
  const PowerShellHost host = fake_host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 40));
    EXPECT_EQ(without_duration(run_powershell(host, c.script)), c.expected);
  }
}

TEST(PowerShellRunner, AFloodIsCutAtTheLimitWhileTheProcessRuns) {
  // Reading only after the process ended would block both sides on a full pipe.
  const auto record = run_powershell(fake_host(), "#fake:flood");
  EXPECT_EQ(compact_json(*record.find("status")), R"("truncated")");
  EXPECT_EQ(compact_json(*record.find("reason")), R"("outputLimit")");
  EXPECT_TRUE(record.find("data")->is_null());
}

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
  const auto record = run_powershell(host, "#fake:empty");
  EXPECT_NE(record.find("durationMs"), nullptr);
  EXPECT_EQ(record.find("data"), nullptr);
}

// A clock that moves only when the runner pauses between two polls.
struct SteppedHost {
  common::ManualClock clock{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  PowerShellHost host = fake_host();
  int polls = 0;
  explicit SteppedHost(std::chrono::milliseconds step) {
    host.clock = &clock;
    host.pause = [this, step](std::chrono::milliseconds) {
      ++polls;
      std::this_thread::sleep_for(1ms);
      clock.advance(step);
    };
  }
};

TEST(PowerShellRunner, AHangingScriptIsEndedAtTheCommandTimeout) {
  SteppedHost stepped(1000ms);
  const auto record = run_powershell(stepped.host, "#fake:hang");
  EXPECT_EQ(
      compact_json(record),
      R"({"commandStarted":true,"data":null,"durationMs":10000,"exitCode":1,"reason":"commandTimeout","status":"timeout"})");
  EXPECT_EQ(stepped.polls, 10);
}

TEST(PowerShellRunner, TheCollectionDeadlineCutsTheTimeout) {
  SteppedHost stepped(250ms);
  json::Value record;
  {
    ScopedCollectionDeadline deadline(stepped.clock.monotonic_now() + 5s);
    record = run_powershell(stepped.host, "#fake:hang");
  }
  EXPECT_EQ(
      compact_json(record),
      R"({"commandStarted":true,"data":null,"durationMs":4250,"exitCode":1,"reason":"collectionDeadline","status":"timeout"})");
}

TEST(PowerShellRunner, NothingStartsTooCloseToTheDeadline) {
  SteppedHost stepped(1000ms);
  ScopedCollectionDeadline deadline(stepped.clock.monotonic_now() + 750ms);
  EXPECT_EQ(compact_json(run_powershell(stepped.host, "#fake:hang")),
            R"({"commandStarted":false,"reason":"collectionDeadline","status":"timeout"})");
  EXPECT_EQ(stepped.polls, 0);
}

TEST(PowerShellRunner, AChildHoldingTheOutputDoesNotHoldTheRunner) {
  platform::testing::TempFolder folder;
  const auto pid_file = folder.path() / "grandchild.pid";
  const auto begun = std::chrono::steady_clock::now();
  const auto record = run_powershell(fake_host(), "#fake:grandchild:" + pid_file.string());
  const auto took = std::chrono::steady_clock::now() - begun;

  int grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  if (grandchild > 0) ::kill(grandchild, SIGKILL);

  EXPECT_EQ(
      without_duration(record),
      R"({"commandStarted":true,"data":null,"exitCode":0,"reason":"outputReadFailed","status":"unavailable"})");
  EXPECT_LT(took, 10s);  // the output wait is 500 ms; the child sleeps 30 s
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(PowerShellRunner, EndingAHungRunEndsEverythingItStarted) {
  platform::testing::TempFolder folder;
  const auto pid_file = folder.path() / "grandchild.pid";
  SteppedHost stepped(1000ms);
  int grandchild = 0;
  stepped.host.pause = [&](std::chrono::milliseconds) {
    for (int i = 0; i < 1000 && grandchild == 0; ++i) {
      std::ifstream(pid_file) >> grandchild;
      if (grandchild == 0) std::this_thread::sleep_for(10ms);
    }
    stepped.clock.advance(1000ms);
  };
  const auto record = run_powershell(stepped.host, "#fake:grandchild-hang:" + pid_file.string());
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_EQ(
      without_duration(record),
      R"({"commandStarted":true,"data":null,"exitCode":1,"reason":"commandTimeout","status":"timeout"})");
}

}  // namespace
}  // namespace ovrim::diagnostics
