// The eight collectors against the test tree's stand-in for powershell.exe, which plays what each
// script prints on Windows.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "diagnostics/collector_scripts.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/testing/fake_powershell_host.hpp"
#include "platform/process_info.hpp"

namespace ovrim::diagnostics::collector_scripts_linux_test {
namespace {

namespace json = common::json;

using testing::fake_host;

// A missing member gives a text that is not JSON, so it can't be mistaken for a member holding
// null, which gives "null".
std::string field(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr ? compact_json(*found) : "<absent>";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
};

// Runs six collectors through one table of function pointers and compares their data as compact
// JSON. Keys are therefore expected in byte order, whatever order the script printed them in.
TEST(Collectors, EachScriptYieldsItsDocument) {
  const PowerShellHost host = fake_host();
  struct Case {
    json::Value (*collect)(const PowerShellHost&);
    std::string data;
  };
  const Case cases[] = {
      {collect_dns,
       R"([{"AddressFamily":2,"InterfaceIndex":12,"ServerAddresses":["192.0.2.53"]},{"AddressFamily":23,"InterfaceIndex":12,"ServerAddresses":[]}])"},
      // Credentials, path and query are gone; a default port would be dropped too.
      {collect_proxy,
       R"({"AutoConfigURL":"https://wpad.example","ProxyEnable":1,"ProxyServer":"http://proxy.example:8080"})"},
      {collect_network_extensions,
       R"([{"ComponentID":"ms_tcpip","Enabled":true,"InterfaceDescription":"Intel(R) Ethernet","Name":"Ethernet"}])"},
      {collect_environment,
       R"({"architecture":"64-bit","build":"19045","nativeArchitecture":null,"processorArchitecture":"AMD64","version":"10.0.19045","webView2":["131.0.2903.86"]})"},
      {collect_service, R"({"ExitCode":0,"ProcessId":4242,"StartMode":"Auto","State":"Running"})"},
      {collect_service_events, R"([{"id":7036,"time":"2026-12-16T09:00:00.0000000Z"}])"},
  };
  // Status is checked apart from data, so a failed run shows its status beside the data mismatch.
  for (const auto& c : cases) {
    const json::Value record = c.collect(host);
    EXPECT_EQ(field(record, "status"), R"("collected")");
    EXPECT_EQ(field(record, "data"), c.data);
  }
}

// The expected id is that of this test process, so a record naming the started child instead would
// fail.
TEST(Collectors, ModulesAreThoseOfTheCollectingProcess) {
  const json::Value record = collect_modules(fake_host());
  EXPECT_EQ(field(record, "status"), R"("collected")");
  EXPECT_EQ(field(*record.find("data"), "processId"),
            std::to_string(platform::current_process_id()));
}

// Tries both sides of the limit: six incidents leave five records and a truncated status, while
// exactly five still count as collected.
TEST(Collectors, MoreThanFiveCrashesMakeTheRecordTruncated) {
  {
    // The inner block removes the variable before the next ScopedEnv sets it. In one shared scope,
    // two objects would hold the same name.
    ScopedEnv env("OVRIM_FAKE_PS_INCIDENTS", "6");
    const json::Value record = collect_os_incidents(fake_host());
    EXPECT_EQ(field(record, "status"), R"("truncated")");
    EXPECT_EQ(field(record, "reason"), R"("completed")");
    EXPECT_EQ(record.find("data")->find("records")->as_array().size(), 5u);
    EXPECT_EQ(field(*record.find("data"), "bounded"), "true");
  }
  ScopedEnv env("OVRIM_FAKE_PS_INCIDENTS", "5");
  EXPECT_EQ(field(collect_os_incidents(fake_host()), "status"), R"("collected")");
}

TEST(Collectors, AScriptErrorOfPermissionCategory) {
  ScopedEnv env("OVRIM_FAKE_PS_FAIL", "18:-2147024891");
  const json::Value record = collect_service(fake_host());
  EXPECT_EQ(field(record, "status"), R"("permissionDenied")");
  EXPECT_EQ(field(record, "reason"), R"("powershellException")");
  EXPECT_EQ(field(record, "exitCode"), "1");
  EXPECT_EQ(field(record, "osCode"), "-2147024891");
  EXPECT_EQ(field(record, "errorCategory"), "18");
  // The member is present and null, since an absent one would read "<absent>".
  EXPECT_EQ(field(record, "data"), "null");
}

}  // namespace
}  // namespace ovrim::diagnostics::collector_scripts_linux_test
