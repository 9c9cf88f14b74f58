/*
 * Pins the exact text and order of both prefix lists, and the limits of prefix parsing and
 * matching. The lists are compared element by element, so a reordered or reformatted entry fails
 * just as a missing one does. Parsing is tried with accepted and rejected samples, and matching is
 * tried around the edges of the tunnel prefix.
 */
#include "connection/config/address_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ovrim::connection {
namespace {

using ::testing::ElementsAre;

TEST(RouteExclusionList, Ipv4OnlyCutsThePrivateBlockAroundTheTunnelPrefix) {
  EXPECT_THAT(
      route_exclusion_list(false),
      ElementsAre("0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                  "192.168.0.0/16", "224.0.0.0/3", "172.16.0.0/13", "172.24.0.0/14",
                  "172.28.0.0/15", "172.30.0.0/16", "172.31.0.0/17", "172.31.128.0/18",
                  "172.31.192.0/19", "172.31.224.0/20", "172.31.240.0/21", "172.31.248.0/22",
                  "172.31.252.0/23", "172.31.255.0/24", "172.31.254.128/25", "172.31.254.64/26",
                  "172.31.254.32/27", "172.31.254.16/28", "172.31.254.8/29", "172.31.254.4/30"));
}

TEST(RouteExclusionList, Ipv6AddsItsRangesAndCutsUniqueLocalAroundTheTunnelGroup) {
  const auto list = route_exclusion_list(true);
  // 25 is 7 fixed ranges plus 18 pieces; 12 is 3 IPv6 ranges plus 9 pieces for the lengths 8 to
  // 16.
  ASSERT_EQ(list.size(), 25u + 12u);
  // Turning IPv6 on may only append: the IPv4 part has to stay identical.
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 25), route_exclusion_list(false));
  EXPECT_THAT(
      std::vector<std::string>(list.begin() + 25, list.end()),
      ElementsAre("::1/128", "fe80::/10", "ff00::/8", "fc00::/8", "fd80::/9", "fd00::/10",
                  "fd40::/11", "fd60::/12", "fd70::/13", "fd78::/14", "fd7c::/15", "fd7f::/16"));
}

TEST(NonPublicList, Ipv4RangesTheirNat64FormsAndThreeIpv6Ranges) {
  EXPECT_THAT(
      non_public_list(),
      ElementsAre("0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                  "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16",
                  "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",
                  "64:ff9b::0:0/104", "64:ff9b::a00:0/104", "64:ff9b::6440:0/106",
                  "64:ff9b::7f00:0/104", "64:ff9b::a9fe:0/112", "64:ff9b::ac10:0/108",
                  "64:ff9b::c000:0/120", "64:ff9b::c000:200/120", "64:ff9b::c0a8:0/112",
                  "64:ff9b::c612:0/111", "64:ff9b::c633:6400/120", "64:ff9b::cb00:7100/120",
                  "64:ff9b::e000:0/99", "2001::/23", "2001:db8::/32", "2002::/16"));
}

TEST(ParsePrefix, LengthWithinTheFamilyAndNothingElse) {
  for (auto t : {"0.0.0.0/0", "10.0.0.0/32", "::/0", "fd7e::/128", "64:ff9b::0:0/104"}) {
    EXPECT_TRUE(parse_prefix(t).has_value()) << t;
  }
  // These cover a length one past each family's limit, a missing slash, length or address, a sign,
  // and trailing characters.
  for (auto t : {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/8 ",
                 "10.0.0.0/-1", "10.0.0.0//8", "/8", "::/08x"}) {
    EXPECT_FALSE(parse_prefix(t).has_value()) << t;
  }
  const auto p = parse_prefix("172.31.254.0/30").value();
  EXPECT_TRUE(prefix_contains(p, common::parse_ip("172.31.254.3").value()));
  // The /30 spans .0 to .3, so .4 is the first address outside it.
  EXPECT_FALSE(prefix_contains(p, common::parse_ip("172.31.254.4").value()));
  // An IPv4-mapped IPv6 address must not match an IPv4 prefix, although it embeds an address from
  // that range.
  EXPECT_FALSE(prefix_contains(p, common::parse_ip("::ffff:172.31.254.1").value()));
  EXPECT_TRUE(
      prefix_contains(parse_prefix("0.0.0.0/0").value(), common::parse_ip("1.2.3.4").value()));
}

}  // namespace
}  // namespace ovrim::connection
