// The snapshot over the system's own tables, in a network namespace of the test's own.

#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/network_snapshot.hpp"
#include "platform/net/testing/network_namespace.hpp"

namespace ovrim::diagnostics::network_snapshot_linux_test {
namespace {

// Builds a small network in a fresh namespace, reads it through both collectors and looks for its
// parts in the compact text. Searching for fragments leaves out values the system chooses, such as
// the interface index.
TEST(SnapshotOnLinux, ReadsTheNamespacesTables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  platform::net::testing::NetworkNamespace ns("snap");
  ASSERT_TRUE(ns.ok());
  // A veth pair has a carrier only when both ends are up, hence the two "up" commands below.
  ASSERT_EQ(ns.run("link add dummy7 type veth peer name dummy7p"), 0);
  ASSERT_EQ(ns.run("addr add 192.0.2.7/24 dev dummy7"), 0);
  ASSERT_EQ(ns.run("link set dummy7 up"), 0);
  ASSERT_EQ(ns.run("link set dummy7p up"), 0);
  // This must come after the address and the link are up, as the kernel refuses a gateway it
  // cannot reach directly.
  ASSERT_EQ(ns.run("route add default via 192.0.2.1 dev dummy7 metric 33"), 0);
  common::json::Value interfaces;
  common::json::Value routes;
  // Only the collecting runs inside the namespace; the results are checked outside.
  ns.enter([&] {
    interfaces = collect_interfaces();
    routes = collect_routes();
  });
  ASSERT_TRUE(ns.entered());
  const std::string i = compact_json(interfaces);
  const std::string r = compact_json(routes);
  EXPECT_NE(i.find(R"("status":"collected")"), std::string::npos) << i;
  EXPECT_NE(i.find(R"("name":"dummy7")"), std::string::npos) << i;
  EXPECT_NE(i.find(R"("address":"192.0.2.7","addressState":4)"), std::string::npos) << i;
  EXPECT_NE(r.find(R"({"destination":"0.0.0.0","interfaceIndex":)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("nextHop":"192.0.2.1","prefixLength":0,"protocol":)"), std::string::npos)
      << r;
}

}  // namespace
}  // namespace ovrim::diagnostics::network_snapshot_linux_test
