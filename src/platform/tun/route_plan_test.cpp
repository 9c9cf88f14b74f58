/*
 * Tests the naming and routing rules on the text forms of addresses. `prefix` and `texts` convert
 * between text and blocks, so expected routes read as lists in address order. `inside` does its
 * own bit comparison, which keeps the overlap checks independent of the code under test. The last
 * test checks a long exclusion list by its properties, not against a fixed list of routes.
 */
#include "platform/tun/route_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ovrim::platform::tun {
namespace route_plan_test {
namespace {

// Expects a well-formed address, a slash and a length; the parse result is used without a test.
Prefix prefix(const std::string& text) {
  const auto slash = text.find('/');
  Prefix p;
  p.address = *common::parse_ip(text.substr(0, slash));
  p.length = static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)));
  return p;
}

std::vector<std::string> texts(const std::vector<Prefix>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    out.push_back(common::format_ip(r.address) + "/" + std::to_string(r.length));
  return out;
}

// The shift picks bits from the most significant down: bit 9 is shift 6 of byte 1. A length of 0
// compares nothing, so such a block holds every address of its family.
bool inside(const Prefix& p, const common::IpAddress& a) {
  if (p.address.family != a.family) return false;
  for (std::size_t i = 0; i < p.length; ++i) {
    const int shift = 7 - static_cast<int>(i % 8);
    if (((p.address.bytes[i / 8] >> shift) & 1) != ((a.bytes[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

TEST(KernelName, ValidNamesStayAndProductNamesGetAShortStableName) {
  EXPECT_EQ(kernel_name_for("wg0"), "wg0");
  EXPECT_EQ(kernel_name_for("fifteen-bytes-x"), "fifteen-bytes-x");
  // 21 bytes with a space, so it is refused on two counts and gets the hashed form of 3 + 12 = 15
  // bytes.
  const std::string a = kernel_name_for("OvrimVPN 0123456789ab");
  EXPECT_EQ(a.size(), 15U);
  EXPECT_EQ(a.rfind("ovr", 0), 0U);
  EXPECT_TRUE(is_valid_kernel_name(a));
  EXPECT_EQ(a, kernel_name_for("OvrimVPN 0123456789ab")) << "the same alias, the same name";
  EXPECT_NE(a, kernel_name_for("OvrimVPN 0123456789ac"));
  EXPECT_NE(a, kernel_name_for("ovrimvpn 0123456789ab")) << "case matters as in the alias";
  for (const char* bad : {"", "sixteen-bytes-xx", "has space", "a/b", "a:b", ".", ".."}) {
    EXPECT_FALSE(is_valid_kernel_name(bad)) << bad;
    EXPECT_TRUE(is_valid_kernel_name(kernel_name_for(bad))) << bad;
  }
}

TEST(RoutesExcluding, WholeSpaceComesAsTwoHalves) {
  EXPECT_EQ(texts(routes_excluding(common::IpFamily::kV4, {})),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  // The IPv4 block must not affect an IPv6 plan.
  EXPECT_EQ(texts(routes_excluding(common::IpFamily::kV6, {prefix("10.0.0.0/8")})),
            (std::vector<std::string>{"::/1", "8000::/1"}));
}

TEST(RoutesExcluding, OneBlockLeavesItsComplementInLongestBlocks) {
  EXPECT_EQ(texts(routes_excluding(common::IpFamily::kV4, {prefix("10.0.0.0/8")})),
            (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6",
                                      "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}));
  // This block covers both starting halves, so nothing is left to route.
  EXPECT_TRUE(routes_excluding(common::IpFamily::kV4, {prefix("0.0.0.0/0")}).empty());
}

TEST(RoutesExcluding, ServiceListKeepsTheTunnelPrefixAndNothingExcluded) {
  std::vector<Prefix> excluded;
  for (const char* t :
       {"0.0.0.0/8",        "10.0.0.0/8",       "100.64.0.0/10",    "127.0.0.0/8",
        "169.254.0.0/16",   "192.168.0.0/16",   "224.0.0.0/3",      "172.16.0.0/13",
        "172.24.0.0/14",    "172.28.0.0/15",    "172.30.0.0/16",    "172.31.0.0/17",
        "172.31.128.0/18",  "172.31.192.0/19",  "172.31.224.0/20",  "172.31.240.0/21",
        "172.31.248.0/22",  "172.31.252.0/23",  "172.31.255.0/24",  "172.31.254.128/25",
        "172.31.254.64/26", "172.31.254.32/27", "172.31.254.16/28", "172.31.254.8/29",
        "172.31.254.4/30",  "::1/128",          "fe80::/10",        "ff00::/8",
        "fc00::/8",         "fd80::/9",         "fd7f::/16"}) {
    excluded.push_back(prefix(t));
  }
  for (const auto family : {common::IpFamily::kV4, common::IpFamily::kV6}) {
    const auto routes = routes_excluding(family, excluded);
    for (const auto& r : routes) {
      EXPECT_NE(r.length, 0);
      for (const auto& e : excluded) {
        // Blocks either nest or are disjoint, so testing the first address of each against the
        // other finds any overlap.
        EXPECT_FALSE(inside(r, e.address) || inside(e, r.address))
            << texts({r})[0] << " overlaps " << texts({e})[0];
      }
    }
    auto covered = [&](const char* text) {
      const auto a = *common::parse_ip(text);
      return std::any_of(routes.begin(), routes.end(),
                         [&](const Prefix& r) { return inside(r, a); });
    };
    if (family == common::IpFamily::kV4) {
      for (const char* in :
           {"172.31.254.2", "1.1.1.1", "8.8.8.8", "172.32.0.1", "223.255.255.255"}) {
        EXPECT_TRUE(covered(in)) << in;
      }
      for (const char* out :
           {"10.1.2.3", "192.168.1.1", "172.20.0.1", "172.31.254.5", "240.0.0.1"}) {
        EXPECT_FALSE(covered(out)) << out;
      }
    } else {
      // `::` borders the excluded ::1/128, which forces the halving down to single addresses.
      for (const char* in : {"fd7e:6f76:7269:6dff::2", "2606:4700:4700::1111", "::"}) {
        EXPECT_TRUE(covered(in)) << in;
      }
      for (const char* out : {"::1", "fe80::1", "ff02::1", "fc00::1", "fd7f::1", "fd80::1"}) {
        EXPECT_FALSE(covered(out)) << out;
      }
    }
  }
}

}  // namespace
}  // namespace route_plan_test
}  // namespace ovrim::platform::tun
