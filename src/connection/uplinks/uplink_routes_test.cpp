/*
 * Exercises the ranking and the two later checks on a fake system with two uplinks. The fixture
 * sets up a working state, and each test changes one aspect of it, usually on a copy of the
 * tables, so that a result can be traced to that change. Routes are keyed by destination and
 * restricting interface, so the system's own choice (0) and an uplink's bound route can be made to
 * differ. The last test checks next_hop_matches directly, without tables.
 */
#include "connection/uplinks/uplink_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/uplinks/uplink_test_support.hpp"

namespace ovrim::connection {
namespace {

using namespace testing;
using platform::net::BestRoute;
using platform::net::testing::FakeNetTables;

// A null next hop or source leaves that socket address at its default, which reads as neither
// family. The LUID formula must stay equal to the one in adapter(), because uplink_is_best_route
// compares the route's LUID with the one taken from the adapter.
BestRoute route(std::uint32_t index, const char* next_hop, const char* source, std::uint32_t metric,
                std::uint8_t prefix = 0) {
  BestRoute r;
  r.route.interface_index = index;
  r.route.luid = std::uint64_t{index} << 24 | std::uint64_t{6} << 48;
  r.route.destination = raw("203.0.113.5");
  r.route.prefix_length = prefix;
  if (next_hop != nullptr) r.route.next_hop = raw(next_hop);
  r.route.metric = metric;
  if (source != nullptr) r.source = raw(source);
  return r;
}

// Two uplinks to the server 203.0.113.5: "Ethernet" (index 5) is the system's choice although
// "Wi-Fi" (index 7) has the cheaper route.
class UplinkRoutes : public ::testing::Test {
 protected:
  UplinkRoutes() {
    auto wifi = adapter(u"Wi-Fi", 7, {unicast("198.51.100.10")});
    wifi.gateways = {raw("198.51.100.1")};
    tables_.adapters = {adapter(u"Ethernet", 5), wifi};
    tables_.best_interfaces[common::IpFamily::kV4] = 5;
    tables_.set_route(server_, 0, route(5, "192.0.2.1", "192.0.2.10", 25));
    tables_.set_route(server_, 5, route(5, "192.0.2.1", "192.0.2.10", 25));
    tables_.set_route(server_, 7, route(7, "198.51.100.1", "198.51.100.10", 1));
    tables_.ip_rows[{5, common::IpFamily::kV4}] = {10};
    tables_.ip_rows[{7, common::IpFamily::kV4}] = {5};
  }

  // A failure turns into an empty list, which the callers' comparisons of size or order then
  // report.
  std::vector<Uplink> ranked() {
    auto result = uplink_route(tables_, server_, {});
    return result.ok() ? *result : std::vector<Uplink>{};
  }

  std::vector<std::uint32_t> order() {
    std::vector<std::uint32_t> out;
    for (const auto& u : ranked()) out.push_back(u.interface_index);
    return out;
  }

  FakeNetTables tables_;
  common::IpAddress server_ = ip("203.0.113.5");
};

// Ethernet leads with 35 against 6, which shows that the system's interface outranks a lower
// metric when the prefixes are equal.
TEST_F(UplinkRoutes, TheSystemsInterfaceComesFirstAndEachUplinkIsFilled) {
  const auto list = ranked();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Ethernet");
  EXPECT_TRUE(list[0].best_interface);
  EXPECT_EQ(list[0].route_metric, 35u);  // route metric plus interface metric
  EXPECT_EQ(list[0].next_hop, ip("192.0.2.1"));
  EXPECT_TRUE(list[0].next_hop_is_gateway);
  EXPECT_EQ(list[0].local_address, ip("192.0.2.10"));
  EXPECT_EQ(list[1].name, "Wi-Fi");
  EXPECT_FALSE(list[1].best_interface);
  EXPECT_EQ(list[1].route_metric, 6u);
}

TEST_F(UplinkRoutes, ALongerPrefixBeatsTheBestInterfaceAndMetricThenLuidBreakTies) {
  // Wi-Fi now has the worse metric, 900 + 5 = 905, and is not the system's interface, yet its /24
  // beats the /0 of Ethernet.
  tables_.set_route(server_, 7, route(7, "198.51.100.1", "198.51.100.10", 900, 24));
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{7, 5}));

  tables_.set_route(server_, 7, route(7, "198.51.100.1", "198.51.100.10", 20));
  // No adapter has index 99, so the flag is false for both and the metric decides.
  tables_.best_interfaces[common::IpFamily::kV4] = 99;     // neither is the system's choice
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{7, 5}));  // 25 against 35
  // Wi-Fi now costs 20 + 15 = 35, the same as Ethernet. LUIDs grow with the index here, so 5 comes
  // before 7.
  tables_.ip_rows[{7, common::IpFamily::kV4}] = {15};
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{5, 7}));  // equal metrics: the lower LUID
}

TEST_F(UplinkRoutes, UplinksThatCannotCarryTheRouteAreLeftOut) {
  struct Case {
    const char* what;
    BestRoute wifi_route;
    bool wifi_row = true;
    std::uint8_t best_prefix = 0;
  };
  // Every case spoils Wi-Fi in one way and leaves Ethernet usable, so the expected result is a
  // list holding Ethernet alone.
  const std::vector<Case> cases{
      {"a source of neither family", route(7, "198.51.100.1", nullptr, 1)},
      {"a source that is not the uplink's", route(7, "198.51.100.1", "198.51.100.99", 1)},
      {"no interface row", route(7, "198.51.100.1", "198.51.100.10", 1), false},
      {"a shorter prefix than the best route's", route(7, "198.51.100.1", "198.51.100.10", 1, 8),
       true, 16},
  };
  for (const auto& c : cases) {
    FakeNetTables tables = tables_;
    tables.set_route(server_, 7, c.wifi_route);
    if (!c.wifi_row) tables.ip_rows.erase({7, common::IpFamily::kV4});
    // Ethernet's bound route gets the same prefix as the system's route, so it still meets the
    // minimum in the last case, where the /8 of Wi-Fi falls below /16.
    auto ethernet = route(5, "192.0.2.1", "192.0.2.10", 25, c.best_prefix);
    tables.set_route(server_, 0, ethernet);
    tables.set_route(server_, 5, ethernet);
    const auto list = uplink_route(tables, server_, {});
    ASSERT_TRUE(list.ok()) << c.what;
    ASSERT_EQ(list->size(), 1u) << c.what;
    EXPECT_EQ(list->front().interface_index, 5u) << c.what;
  }
  // The remaining case: Wi-Fi has no bound route at all.
  tables_.routes.erase({common::IpFamily::kV4, server_.bytes, 7});
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{5}));
}

TEST_F(UplinkRoutes, NoRouteOrNoUplinkIsNetworkUnavailable) {
  RecordingJournal journal;
  {
    FakeNetTables tables = tables_;
    tables.best_interfaces.clear();
    const auto result = uplink_route(tables, server_, journal.journal());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), "networkUnavailable");
    // The third part is the system's error code, kept as the record's value; the index is 0
    // because the lookup gave no interface.
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"uplinkRoute/networkUnavailable/1231/0"}));
  }
  {
    FakeNetTables tables = tables_;
    // The route exists but has no source address, which ends the search before the adapters are
    // listed, hence the count of 0 below.
    tables.set_route(server_, 0, route(5, "192.0.2.1", nullptr, 25));
    EXPECT_EQ(uplink_route(tables, server_, {}).code(), "networkUnavailable");
    EXPECT_EQ(tables.listings, 0);
  }
  {
    FakeNetTables tables = tables_;
    // Here the listing succeeds but is empty, so the failure comes from the empty ranking and not
    // from the listing.
    tables.adapters.clear();
    EXPECT_EQ(uplink_route(tables, server_, {}).code(), "networkUnavailable");
  }
  {
    FakeNetTables tables = tables_;
    tables.listing_error = platform::kErrorNotEnoughMemory;
    EXPECT_EQ(uplink_route(tables, server_, {}).code(), "networkUnavailable");
  }
}

TEST_F(UplinkRoutes, ARecordedUplinkStaysAvailableOnlyWhileNothingOfItChanged) {
  // The front entry is Ethernet, which is adapters[0] in the tables, so the changes below act on
  // the recorded adapter.
  const Uplink recorded = ranked().front();
  EXPECT_TRUE(uplink_available(tables_, recorded, server_));

  struct Case {
    const char* what;
    std::function<void(FakeNetTables&)> change;
  };
  const std::vector<Case> cases{
      {"renamed", [](auto& t) { t.adapters[0].friendly_name = u"Ethernet 2"; }},
      {"another network GUID", [](auto& t) { t.adapters[0].network_guid[15] = 1; }},
      {"another LUID", [](auto& t) { t.adapters[0].luid += 1; }},
      {"its local address gone", [](auto& t) { t.adapters[0].unicast = {unicast("192.0.2.11")}; }},
      {"went down", [](auto& t) { t.adapters[0].oper_status = platform::net::kOperStatusDown; }},
      {"another next hop",
       [&](auto& t) { t.set_route(server_, 5, route(5, "192.0.2.2", "192.0.2.10", 25)); }},
      {"the next hop no longer a gateway", [](auto& t) { t.adapters[0].gateways.clear(); }},
      {"no route over it",
       [&](auto& t) {
         // The unrestricted route stays in place: the check needs a route bound to the uplink's
         // own interface.
         t.routes.erase({common::IpFamily::kV4, server_.bytes, 5});
       }},
      {"the listing fails", [](auto& t) { t.listing_error = platform::kErrorNotEnoughMemory; }},
  };
  for (const auto& c : cases) {
    FakeNetTables tables = tables_;
    c.change(tables);
    EXPECT_FALSE(uplink_available(tables, recorded, server_)) << c.what;
  }

  // An on-link route has no next hop to compare.
  Uplink on_link = recorded;
  // With no recorded next hop, next_hop_matches is not called at all.
  on_link.next_hop.reset();
  FakeNetTables tables = tables_;
  tables.set_route(server_, 5, route(5, nullptr, "192.0.2.10", 25));
  EXPECT_TRUE(uplink_available(tables, on_link, server_));
  // A next hop that was not a gateway need not be one now.
  Uplink not_gateway = recorded;
  // Clearing the flag lifts the gateway requirement, while the address of the next hop must still
  // be equal.
  not_gateway.next_hop_is_gateway = false;
  tables = tables_;
  tables.adapters[0].gateways.clear();
  EXPECT_TRUE(uplink_available(tables, not_gateway, server_));
}

TEST_F(UplinkRoutes, BestRouteMustLeaveThroughTheRecordedUplinkFromItsAddress) {
  const auto list = ranked();
  EXPECT_TRUE(uplink_is_best_route(tables_, list[0], server_));
  // Wi-Fi can carry the route, but the system's best route leaves through index 5.
  EXPECT_FALSE(uplink_is_best_route(tables_, list[1], server_));

  tables_.set_route(server_, 0, route(5, "192.0.2.1", "192.0.2.99", 25));
  EXPECT_FALSE(uplink_is_best_route(tables_, list[0], server_));
  // A matching index is not enough: the LUID must agree as well.
  auto other_luid = route(5, "192.0.2.1", "192.0.2.10", 25);
  other_luid.route.luid += 1;
  tables_.set_route(server_, 0, other_luid);
  EXPECT_FALSE(uplink_is_best_route(tables_, list[0], server_));
  tables_.routes.clear();
  EXPECT_FALSE(uplink_is_best_route(tables_, list[0], server_));
}

TEST(NextHopMatches, FamilyAddressAndGatewayRule) {
  Uplink recorded;
  recorded.next_hop = ip("fe80::1");
  recorded.next_hop_is_gateway = true;
  Uplink listed;
  listed.gateways = {ip("fe80::1")};
  EXPECT_TRUE(next_hop_matches(raw("fe80::1"), recorded, listed));
  EXPECT_FALSE(next_hop_matches(raw("fe80::2"), recorded, listed));
  auto truncated = raw("fe80::1");
  // An IPv6 socket address takes 28 bytes, so with a length of 27 it is not read as an address,
  // although its bytes still hold fe80::1.
  truncated.length = 27;
  EXPECT_FALSE(next_hop_matches(truncated, recorded, listed));
  // The next hop itself is unchanged, but it is no longer a listed gateway; the same input matches
  // once the recorded flag is cleared.
  listed.gateways = {ip("192.0.2.1")};
  EXPECT_FALSE(next_hop_matches(raw("fe80::1"), recorded, listed));
  recorded.next_hop_is_gateway = false;
  EXPECT_TRUE(next_hop_matches(raw("fe80::1"), recorded, listed));
}

}  // namespace
}  // namespace ovrim::connection
