// The snapshot over the real IP Helper tables (run under Wine in the Windows test run).

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/network_snapshot.hpp"

namespace ovrim::diagnostics::network_snapshot_windows_test {
namespace {

TEST(SnapshotOnWindows, ReadsTheSystemTables) {
  const common::json::Value interfaces = collect_interfaces();
  const std::string i = compact_json(interfaces);
  EXPECT_EQ(compact_json(*interfaces.find("status")), R"("collected")") << i;
  EXPECT_FALSE(interfaces.find("data")->find("adapters")->as_array().empty()) << i;
  EXPECT_NE(i.find(R"("address":"127.0.0.1")"), std::string::npos) << i;

  const common::json::Value routes = collect_routes();
  EXPECT_EQ(compact_json(*routes.find("status")), R"("collected")") << compact_json(routes);
}

}  // namespace
}  // namespace ovrim::diagnostics::network_snapshot_windows_test
