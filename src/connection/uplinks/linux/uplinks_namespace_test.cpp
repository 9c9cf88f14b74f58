// The uplink listing and ranking on real kernel tables, in namespaces of their own.

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connection/uplinks/uplink_routes.hpp"
#include "connection/uplinks/uplink_test_support.hpp"
#include "platform/net/linux/linux_net_tables.hpp"
#include "platform/net/testing/network_namespace.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection {
namespace {

using namespace testing;
using platform::net::testing::NetworkNamespace;
using platform::net::testing::TwoUplinks;

// Runs the listing and ranking code inside net_.client, where the links are named up0 and up1, and
// compares the results with what the kernel answers to its own route lookups there.
class UplinksInNamespaces : public ::testing::Test {
 protected:
  // The body runs once root_, net_ and tables_ are built, so the path already exists, but nothing
  // those members do while being built can see the variable.
  UplinksInNamespaces() { ::setenv("OVRIM_ROOT", root_.path().c_str(), 1); }
  // This body runs before the members are destroyed, so the variable is gone before the folder it
  // names.
  ~UplinksInNamespaces() override { ::unsetenv("OVRIM_ROOT"); }

  std::vector<std::string> names(const std::vector<Uplink>& list) {
    std::vector<std::string> out;
    for (const auto& u : list) out.push_back(u.name);
    return out;
  }

  platform::testing::TempFolder root_;
  TwoUplinks net_;
  platform::net::NetTables& tables_ = platform::net::system_net_tables();
};

TEST_F(UplinksInNamespaces, TheLowerMetricUplinkComesFirstAsTheKernelRoutes) {
  ASSERT_TRUE(net_.ok);
  // The kernel's choice is taken as text first; its dev, src and via fields are then compared with
  // the front entry.
  const auto kernel = net_.client.output("route get 203.0.113.5");
  net_.client.enter([&] {
    const auto ranked = uplink_route(tables_, ip("203.0.113.5"), {});
    ASSERT_TRUE(ranked.ok()) << ranked.code();
    EXPECT_EQ(names(*ranked), (std::vector<std::string>{"up0", "up1"}));
    EXPECT_EQ(ranked->front().name, NetworkNamespace::field(kernel, "dev"));
    EXPECT_EQ(common::format_ip(ranked->front().local_address),
              NetworkNamespace::field(kernel, "src"));
    EXPECT_EQ(common::format_ip(*ranked->front().next_hop), NetworkNamespace::field(kernel, "via"));
    EXPECT_TRUE(ranked->front().best_interface);
    EXPECT_TRUE(ranked->front().next_hop_is_gateway);
    // The lower metric ranks first: up0 with 100 goes before up1 with 200.
    EXPECT_EQ(ranked->front().route_metric, 100u);
    EXPECT_FALSE((*ranked)[1].best_interface);
    EXPECT_EQ((*ranked)[1].route_metric, 200u);
    EXPECT_TRUE(uplink_available(tables_, ranked->front(), ip("203.0.113.5")));
    EXPECT_TRUE(uplink_is_best_route(tables_, ranked->front(), ip("203.0.113.5")));
    EXPECT_FALSE(uplink_is_best_route(tables_, (*ranked)[1], ip("203.0.113.5")));
  });
  // An ASSERT inside the lambda returns from the lambda alone, so control still arrives here after
  // such a failure.
  ASSERT_TRUE(net_.client.entered());
}

TEST_F(UplinksInNamespaces, Ipv6RunsOverTheLinkLocalOnlyUplinkAndSkipsTentativeAddresses) {
  ASSERT_TRUE(net_.ok);
  const auto kernel = net_.client.output("-6 route get 2001:db8:ffff::5");
  net_.client.enter([&] {
    const auto listed = list_uplinks(tables_, common::IpFamily::kV6, {});
    ASSERT_TRUE(listed.ok());
    for (const auto& u : *listed) {
      for (const auto& a : u.addresses) {
        // The tentative addresses of up0 (its global one and its own link-local one) are not
        // usable yet.
        EXPECT_NE(common::format_ip(a), "2001:db8:1::10") << u.name;
        // The check looks at the address family and not at the absence of up0: list_uplinks
        // collects addresses of both families whichever family is asked for, so up0 may be listed
        // for IPv6 with IPv4 addresses.
        EXPECT_FALSE(u.name == "up0" && a.family == common::IpFamily::kV6) << common::format_ip(a);
      }
    }
    const auto ranked = uplink_route(tables_, ip("2001:db8:ffff::5"), {});
    ASSERT_TRUE(ranked.ok()) << ranked.code();
    ASSERT_EQ(names(*ranked), (std::vector<std::string>{"up1"}));
    EXPECT_EQ(NetworkNamespace::field(kernel, "dev"), "up1");
    EXPECT_EQ(common::format_ip(ranked->front().local_address), "fe80::10");
    EXPECT_EQ(NetworkNamespace::field(kernel, "src"), "fe80::10");
    // next_hop is optional, and an empty optional compares unequal to an address, so a missing hop
    // fails here without a dereference.
    EXPECT_EQ(ranked->front().next_hop, ip("fe80::1"));
    EXPECT_EQ(ranked->front().interface_index, if_nametoindex("up1"));
  });
  ASSERT_TRUE(net_.client.entered());
}

TEST_F(UplinksInNamespaces, AnUplinkThatGoesDownAfterTheListingIsNotRanked) {
  ASSERT_TRUE(net_.ok);
  net_.client.enter([&] {
    const auto server = ip("203.0.113.5");
    const auto listed = list_uplinks(tables_, common::IpFamily::kV4, {});
    ASSERT_TRUE(listed.ok());
    // Passes up0 as the best interface, so both uplinks are ranked while both links are up.
    const auto before = rank_uplink_candidates(tables_, *listed, server, 0, if_nametoindex("up0"));
    ASSERT_EQ(names(before), (std::vector<std::string>{"up0", "up1"}));

    ASSERT_EQ(net_.client.run("link set up0 down"), 0);
    // The arguments are the same as before, stale listing included, so the link state is the one
    // thing that differs between the two calls.
    const auto after = rank_uplink_candidates(tables_, *listed, server, 0, if_nametoindex("up0"));
    EXPECT_EQ(names(after), (std::vector<std::string>{"up1"}));
    EXPECT_FALSE(uplink_available(tables_, before[0], server));
    EXPECT_TRUE(uplink_available(tables_, before[1], server));
    // A fresh ranking does not use the old best index, so up1 must now be marked as the best
    // interface.
    const auto ranked = uplink_route(tables_, server, {});
    ASSERT_TRUE(ranked.ok());
    EXPECT_EQ(names(*ranked), (std::vector<std::string>{"up1"}));
    EXPECT_TRUE(ranked->front().best_interface);
  });
  ASSERT_TRUE(net_.client.entered());
}

TEST_F(UplinksInNamespaces, AListingPastItsBoundIsNetworkUnavailableWithItsRecord) {
  ASSERT_TRUE(net_.ok);
  net_.client.enter([&] {
    // These tables are bounded at 1024, too little for the namespace's adapters, so the listing
    // fails instead of returning a part of them.
    const auto small = platform::net::linux_impl::make_linux_net_tables(1024);
    RecordingJournal journal;
    const auto listed = list_uplinks(*small, common::IpFamily::kV4, journal.journal());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.code(), "networkUnavailable");
    // The 111 is the listing error, the same value the fake tables give for kErrorBufferOverflow.
    // The index is 0 because no single adapter is at fault.
    EXPECT_EQ(journal.lines(),
              (std::vector<std::string>{"uplinkAdapters/networkUnavailable/111/0"}));
  });
  ASSERT_TRUE(net_.client.entered());
}

TEST_F(UplinksInNamespaces, TheNetworkIdentitySurvivesARestartAndFollowsTheGateways) {
  ASSERT_TRUE(net_.ok);
  std::string first;
  std::string again;
  std::string moved;
  // Takes a new listing on each call and gives an empty string when the listing fails or up1 is
  // not in it.
  auto identity_of_up1 = [&] {
    std::string out;
    net_.client.enter([&] {
      const auto listed = list_uplinks(tables_, common::IpFamily::kV4, {});
      if (!listed.ok()) return;
      for (const auto& u : listed.value()) {
        if (u.name == "up1") out = u.network;
      }
    });
    return out;
  };
  first = identity_of_up1();
  again = identity_of_up1();  // a new listing reads the kept GUIDs
  // Only the gateway of up1 changes, from its earlier address to 198.51.100.2. The gateways are
  // part of the hashed text, so the identity must change with them.
  ASSERT_EQ(net_.client.run("route replace default via 198.51.100.2 dev up1 metric 200"), 0);
  moved = identity_of_up1();
  // A SHA-256 in hex is 32 bytes times 2 digits, so 64. Without this check, two empty results
  // would pass as equal below.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, moved);
}

}  // namespace
}  // namespace ovrim::connection
