/*
 * Checks the address and name rules against tables of inputs with their expected answers, many of
 * them just inside or just outside a limit. The tests share no state and need no network.
 */
#include "routing_core/sites/site_addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::routing_core {
namespace {

engine::IpAddress ip(const char* text) { return *common::parse_ip(text); }

TEST(SiteAddresses, PublicCandidates) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"8.8.8.8", true},         {"93.184.216.34", true},    {"203.0.113.7", false},
      {"10.1.2.3", false},       {"100.64.0.1", false},      {"100.128.0.1", true},
      {"172.31.255.255", false}, {"172.32.0.1", true},       {"192.0.0.9", false},
      {"192.88.99.1", false},    {"198.19.255.255", false},  {"198.20.0.1", true},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"0.1.2.3", false},
      {"::ffff:8.8.8.8", true},  {"::ffff:10.0.0.1", false}, {"64:ff9b::808:808", true},
      {"64:ff9b::a00:1", false}, {"2606:4700::1111", true},  {"2001:db8::1", false},
      {"2001:1ff::1", false},    {"2001:200::1", true},      {"2002::1", false},
      {"fd00::1", false},        {"fe80::1", false},         {"::1", false},
      {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(public_candidate_ip(ip(text)), expected) << text;
  }
}

TEST(SiteAddresses, CandidateBlocks) {
  const auto v4 = candidate_prefix(ip("93.184.216.34"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(engine::format_prefix(*v4), "93.184.216.0/24");
  const auto v6 = candidate_prefix(ip("2606:4700::1234"));
  ASSERT_TRUE(v6);
  // Only the last byte is cleared, so 1234 becomes 1200.
  EXPECT_EQ(engine::format_prefix(*v6), "2606:4700::1200/120");
  // A mapped address must give the IPv4 block, not a /120.
  const auto mapped = candidate_prefix(ip("::ffff:8.8.4.4"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(engine::format_prefix(*mapped), "8.8.4.0/24");
  EXPECT_FALSE(candidate_prefix(ip("192.168.1.1")));
  EXPECT_FALSE(candidate_prefix(ip("2001:db8::1")));
}

TEST(SiteAddresses, ObservedSiteNames) {
  const std::string label63(63, 'a');
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  // The cut leaves 24 groups of ten bytes and nine letters, 249 in all; "a.io" makes 253. Every
  // label stays short, so only the total length decides, and one more byte is refused.
  long_name = long_name.substr(0, 249) + "a.io";  // 253 bytes
  ASSERT_EQ(long_name.size(), 253u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},
      {"www.ex-ample.co.uk", true},
      {"a1.b2", true},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {long_name, true},
      {long_name + "x", false},
      {"localhost", false},
      {"Example.com", false},
      {"-example.com", false},
      {"example-.com", false},
      {"exa_mple.com", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com.", false},
      {"192.0.2.1", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(valid_observed_site(name), expected) << name;
  }
}

}  // namespace
}  // namespace ovrim::routing_core
