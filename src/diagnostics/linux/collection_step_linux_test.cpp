// The whole collection step with its real collectors on the Linux stand-ins: the network tables
// of a namespace of the test's own, and the test tree's powershell stand-in installed where the
// simulated machine keeps Windows PowerShell.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "diagnostics/collection_step.hpp"
#include "diagnostics/journal_names.hpp"
#include "diagnostics/json_forms.hpp"
#include "platform/captured_process.hpp"
#include "platform/net/testing/network_namespace.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::diagnostics::collection_step_linux_test {
namespace {

TEST(CollectionStepOnLinux, EveryRealCollectorDelivers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  platform::testing::MachineRoot root;
  const auto program = platform::powershell_program();
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(OVRIM_FAKE_POWERSHELL, program);
  const auto logs = logs_dir();
  ASSERT_TRUE(logs);
  std::filesystem::create_directories(*logs / "runtime" / "incidents");

  platform::net::testing::NetworkNamespace ns("collect");
  ASSERT_TRUE(ns.ok());
  ExportInput input;
  ns.enter([&] { input = collect_sources(); });
  ASSERT_TRUE(ns.entered());
  for (int i = 0; i < 3000 && running_collection_workers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<std::string> names;
  for (const auto& e : input.entries) names.push_back(e.name);
  // Collector members come in the order their results arrived, then the log sources.
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 10, names.end()),
            (std::vector<std::string>{"client.jsonl", "startup.jsonl", "incidents.jsonl"}));
  std::sort(names.begin(), names.begin() + 10);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 10),
      (std::vector<std::string>{"dns.json", "environment.json", "interfaces.json", "modules.json",
                                "networkExtensions.json", "os-incidents.json", "proxy.json",
                                "routes.json", "service-events.json", "service.json"}))
      << compact_json(input.collection);
  for (const char* name : {"interfaces", "routes", "dns", "proxy", "networkExtensions",
                           "environment", "service", "os-incidents", "modules", "service-events"}) {
    const auto* record = collection_record(input, name);
    ASSERT_NE(record, nullptr) << name;
    EXPECT_EQ(compact_json(*record->find("status")), R"("collected")") << name;
    EXPECT_EQ(record->find("data"), nullptr) << name;
  }
  EXPECT_EQ(compact_json(*collection_record(input, "launcher")), R"({"status":"notFound"})");
  EXPECT_GT(input.generatedAtMs, 0u);
}

}  // namespace
}  // namespace ovrim::diagnostics::collection_step_linux_test
