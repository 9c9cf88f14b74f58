/*
 * Checks the exact sequence and content of the records against fake system tables. Each record is
 * flattened to one line of text, so a single vector comparison covers order, outcome and which
 * fields are filled. One test follows readable interfaces, the other an interface whose rows are
 * absent; both include a route lookup that fails midway or at the end without stopping the rest.
 */
#include "connection/uplinks/tunnel_routes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "connection/uplinks/uplink_test_support.hpp"

namespace ovrim::connection {
namespace {

using namespace testing;
using platform::net::BestRoute;
using platform::net::testing::FakeNetTables;

// LUID and next hop keep their defaults, since the inspection reads the index, metric and prefix
// length of a route and nothing else from it.
BestRoute route_via(std::uint32_t index, std::uint32_t metric, std::uint8_t prefix) {
  BestRoute r;
  r.route.interface_index = index;
  r.route.metric = metric;
  r.route.prefix_length = prefix;
  r.source = raw("192.0.2.10");
  return r;
}

// An empty field prints as "-", which keeps it distinct from a real zero: "rm=0" is a metric of 0,
// "rm=-" is no metric.
std::string line(const journal::ServiceEvent& r) {
  auto n = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  return r.stage.value_or("-") + " " + r.outcome.value_or("-") + " os=" + n(r.osCode) +
         " if=" + n(r.interfaceIndex) + " rm=" + n(r.routeMetric) + " im=" + n(r.interfaceMetric) +
         " p=" + n(r.prefixLength) + " v=" + n(r.value) + " mtu=" + n(r.mtu);
}

TEST(InspectTunnelRoutes, RouteAndInterfaceObservationsInTheirOrder) {
  FakeNetTables tables;
  const auto server = ip("203.0.113.5");
  // The server's best route leads into the tunnel (index 40); bound to the uplink it does not
  // exist; the resolver's route is the tunnel's, whose per-family row cannot be read.
  tables.set_route(server, 0, route_via(40, 0, 1));
  tables.set_route(ip("172.31.254.2"), 0, route_via(40, 5, 30));
  // Both routes found lead to index 40 over IPv4, so this one row supplies im=9999 in the gateway
  // and the resolver record.
  tables.ip_rows[{40, common::IpFamily::kV4}] = {9999};
  // The received count of 2^64-1 exceeds the signed range and is recorded as 9223372036854775807;
  // the sent count of 77 passes unchanged.
  tables.interface_rows[40] = {platform::net::kOperStatusUp, 1420,
                               std::numeric_limits<std::uint64_t>::max(), 77};
  const auto operation = *common::parse_uuid("00112233-4455-4677-8899-aabbccddeeff");
  common::ManualClock clock;
  // No route is set for the server bound to index 5, so the second lookup yields a lone failed
  // record with os=1231 and no interface records after it.
  auto records = inspect_tunnel_routes(tables, operation, server, 5, "beforeProbe", clock);

  std::vector<std::string> lines;
  for (const auto& r : records) {
    lines.push_back(line(r));
    EXPECT_EQ(r.event, journal::ServiceEventKind::tunnelDiagnostic);
    EXPECT_EQ(r.operationId, operation);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "gatewayRoute beforeProbe os=0 if=40 rm=0 im=9999 p=1 v=- mtu=-",
                "interfaceState beforeProbe os=0 if=40 rm=- im=- p=- v=1 mtu=1420",
                "interfaceRx beforeProbe os=- if=40 rm=- im=- p=- v=9223372036854775807 mtu=-",
                "interfaceTx beforeProbe os=- if=40 rm=- im=- p=- v=77 mtu=-",
                "gatewayBoundRoute failed os=1231 if=- rm=- im=- p=- v=- mtu=-",
                "dnsRoute beforeProbe os=0 if=40 rm=5 im=9999 p=30 v=- mtu=-",
                "interfaceState beforeProbe os=0 if=40 rm=- im=- p=- v=1 mtu=1420",
                "interfaceRx beforeProbe os=- if=40 rm=- im=- p=- v=9223372036854775807 mtu=-",
                "interfaceTx beforeProbe os=- if=40 rm=- im=- p=- v=77 mtu=-",
            }));
}

TEST(InspectTunnelRoutes, AnUnreadableInterfaceGivesOneFailedStateRecord) {
  FakeNetTables tables;
  const auto server = ip("2001:db8::5");
  // Index 3 has routes but no rows. The absent per-family row just leaves im=- in the route
  // record, while the absent interface row replaces the three interface records with one failure,
  // os=2.
  tables.set_route(server, 0, route_via(3, 7, 64));
  tables.set_route(server, 3, route_via(3, 7, 64));
  // The default clock is fine here because line() prints no time.
  const auto records = inspect_tunnel_routes(tables, common::Uuid{}, server, 3, "afterProbe");
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(line(r));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "gatewayRoute afterProbe os=0 if=3 rm=7 im=- p=64 v=- mtu=-",
                       "interfaceState failed os=2 if=3 rm=- im=- p=- v=- mtu=-",
                       "gatewayBoundRoute afterProbe os=0 if=3 rm=7 im=- p=64 v=- mtu=-",
                       "interfaceState failed os=2 if=3 rm=- im=- p=- v=- mtu=-",
                       "dnsRoute failed os=1231 if=- rm=- im=- p=- v=- mtu=-",
                   }));
}

}  // namespace
}  // namespace ovrim::connection
