#include "diagnostics/powershell_runner.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/collector_scripts.hpp"
#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::powershell_runner_test {
namespace {

using namespace std::chrono_literals;

TEST(PowerShellCommand, WrapsTheScriptInTheErrorHandler) {
  EXPECT_EQ(powershell_command_text("Get-Date | ConvertTo-Json"),
            "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); "
            "try { Get-Date | ConvertTo-Json } catch { @{collectorError=$true;errorCategory=[int]"
            "$_.CategoryInfo.Category;osCode=$_.Exception.HResult} | ConvertTo-Json -Compress; "
            "exit 1 }");
  const auto args = powershell_arguments("x");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-NoLogo");
  EXPECT_EQ(args[1], "-NoProfile");
  EXPECT_EQ(args[2], "-NonInteractive");
  EXPECT_EQ(args[3], "-Command");
  EXPECT_EQ(args[4], powershell_command_text("x"));
}

TEST(PowerShellCommand, TimeoutRule) {
  const MonotonicTime now{};
  struct Case {
    std::optional<std::chrono::milliseconds> left;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {std::nullopt, 10000ms}, {30000ms, 10000ms}, {10750ms, 10000ms}, {10749ms, 9999ms},
      {5000ms, 4250ms},        {751ms, 1ms},       {750ms, 0ms},       {0ms, 0ms},
      {-5000ms, 0ms},
  };
  for (const auto& c : cases) {
    std::optional<MonotonicTime> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(command_timeout(deadline, now), c.expected) << (c.left ? c.left->count() : -1);
  }
}

TEST(PowerShellCommand, OutputThatIsNotTextIsLeftAlone) {
  auto record = JsonObject().set_string("status", "timeout").set_null("data").take();
  interpret_collector_output(record);
  EXPECT_EQ(compact_json(record), R"({"data":null,"status":"timeout"})");
  // A timed-out run's text that still parses keeps its status.
  record = JsonObject().set_string("status", "timeout").set_string("data", "garbage").take();
  interpret_collector_output(record);
  EXPECT_EQ(compact_json(record), R"({"data":null,"status":"timeout"})");
}

TEST(CollectorScripts, OneLineScriptsAreShippedExactly) {
  EXPECT_EQ(collector_script("dns"),
            "Get-DnsClientServerAddress | Select-Object InterfaceIndex,AddressFamily,"
            "ServerAddresses | ConvertTo-Json -Depth 4 -Compress");
  EXPECT_EQ(collector_script("proxy"),
            "Get-ItemProperty 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
            "Settings' | Select-Object ProxyEnable,ProxyServer,AutoConfigURL | ConvertTo-Json "
            "-Compress");
  EXPECT_EQ(collector_script("service"),
            "Get-CimInstance Win32_Service -Filter \"Name='OvrimVPN'\" | Select-Object "
            "State,StartMode,ExitCode,ProcessId | ConvertTo-Json -Compress");
  for (const char* name :
       {"networkExtensions", "environment", "os-incidents", "modules", "service-events"}) {
    EXPECT_FALSE(collector_script(name).empty()) << name;
    EXPECT_NE(collector_script(name).back(), '\n') << name;
  }
  EXPECT_TRUE(collector_script("other").empty());
}

TEST(CollectorScripts, ModulesScriptNamesTheCollectingProcess) {
  const std::string script = modules_script(4321);
  EXPECT_EQ(script.find("COLLECTOR_PID"), std::string::npos);
  EXPECT_NE(script.find("Get-Process -Id 4321"), std::string::npos);
  EXPECT_NE(script.find("processId=4321"), std::string::npos);
}

}  // namespace
}  // namespace ovrim::diagnostics::powershell_runner_test
