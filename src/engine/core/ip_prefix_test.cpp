/*
 * Exercises block parsing, containment, the private-address list and the merged set, mostly
 * through tables of texts whose failing entry is printed with the assertion.
 */
#include "engine/core/ip_prefix.hpp"

#include <gtest/gtest.h>

namespace ovrim::engine {
namespace {

// Only for valid literals: the result is dereferenced without a check.
IpAddress ip(const char* text) { return *common::parse_ip(text); }

TEST(IpPrefix, ReadsTheWrittenFormsAndClearsHostBits) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"64:ff9b::0:0/104", "64:ff9b::/104"},
      {"64:ff9b::c633:6400/120", "64:ff9b::c633:6400/120"},
      {"fd7f::/16", "fd7f::/16"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"FE80::1/10", "fe80::/10"},
      {"192.0.2.7/32", "192.0.2.7/32"},
  };
  for (const auto& [text, canonical] : cases) {
    const auto p = IpPrefix::parse(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(format_prefix(*p), canonical);
  }
}

// The rejects cover a missing slash, address or length, a length too large, signed or with a
// leading zero, stray spaces, a zone, a short IPv4 address and brackets.
TEST(IpPrefix, RefusesMalformedBlocks) {
  for (const char* text :
       {"10.0.0.0", "10.0.0.0/33", "::/129", "/8", "10.0.0.0/08", "10.0.0.0/", " 10.0.0.0/8",
        "10.0.0.0/8 ", "fe80::1%eth0/64", "10.0.0/8", "10.0.0.0/-1", "[::]/0"}) {
    EXPECT_FALSE(IpPrefix::parse(text)) << text;
  }
}

TEST(IpPrefix, ContainsOnlyItsFamily) {
  const auto p = *IpPrefix::parse("10.0.0.0/8");
  EXPECT_TRUE(p.contains(ip("10.255.0.1")));
  EXPECT_FALSE(p.contains(ip("11.0.0.0")));
  EXPECT_FALSE(p.contains(ip("::ffff:10.0.0.1")));
  // A length of 104 fixes 13 bytes, and the thirteenth is the first IPv4 octet, so 10.x.x.x is
  // inside and 11.x.x.x outside.
  const auto nat64 = *IpPrefix::parse("64:ff9b::a00:0/104");
  EXPECT_TRUE(nat64.contains(ip("64:ff9b::10.1.2.3")));
  EXPECT_FALSE(nat64.contains(ip("64:ff9b::11.1.2.3")));
}

TEST(IpPrefix, PrivateAddresses) {
  for (const char* text : {"10.0.0.1", "172.31.254.2", "192.168.1.1", "127.0.0.1", "169.254.1.1",
                           "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "::", "fe80::1",
                           "fd7e:6f76:7269:6dff::2", "ff02::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_private_address(ip(text))) << text;
  }
  for (const char* text : {"1.1.1.1", "172.32.0.1", "2606:4700:4700::1111", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(is_private_address(ip(text))) << text;
  }
}

TEST(IpSet, MergesAndFindsAcrossBothFamilies) {
  IpSet set;
  for (const char* text :
       {"10.0.0.0/9", "10.128.0.0/9", "192.0.2.0/24", "192.0.2.128/25", "255.255.255.255/32",
        "2001:db8::/33", "2001:db8:8000::/33", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}) {
    set.add(*IpPrefix::parse(text));
  }
  set.build();
  for (const char* text : {"10.0.0.0", "10.127.255.255", "10.128.0.0", "10.255.255.255",
                           "192.0.2.200", "255.255.255.255", "2001:db8::1", "2001:db8:ffff::1",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:10.1.1.1"}) {
    EXPECT_TRUE(set.contains(ip(text))) << text;
  }
  for (const char* text :
       {"9.255.255.255", "11.0.0.0", "192.0.3.0", "2001:db9::", "2001:db7:ffff::", "::"}) {
    EXPECT_FALSE(set.contains(ip(text))) << text;
  }
  // An empty set needs no build() to answer.
  EXPECT_FALSE(IpSet().contains(ip("10.0.0.1")));
}

}  // namespace
}  // namespace ovrim::engine
