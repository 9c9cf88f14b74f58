// The collector runner against a real child: the test tree's stand-in for powershell.exe.

#include "diagnostics/powershell_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/testing/fake_powershell_host.hpp"

namespace ovrim::diagnostics::powershell_runner_process_test {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;
using testing::fake_host;
using testing::SteppedHost;
using testing::without_duration;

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

TEST(PowerShellRunner, AMissingProgramIsNotFound) {
  PowerShellHost host = fake_host();
  host.program = host.program.parent_path() / "no-such-powershell.exe";
  const json::Value record = run_powershell(host, "#fake:empty");
  EXPECT_EQ(compact_json(*record.find("status")), R"("notFound")");
  EXPECT_EQ(compact_json(*record.find("reason")), R"("spawnFailed")");
  EXPECT_EQ(compact_json(*record.find("commandStarted")), "false");
  EXPECT_EQ(record.find("exitCode"), nullptr);
  EXPECT_EQ(record.find("data"), nullptr);
  const std::string code = compact_json(*record.find("osCode"));
  EXPECT_TRUE(code == "2" || code == "3") << code;
}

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

}  // namespace
}  // namespace ovrim::diagnostics::powershell_runner_process_test
