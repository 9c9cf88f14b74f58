/*
 * Checks the address readers and writers through tables of accepted and refused texts. Accepted
 * IPv6 texts are read, written in canonical form and read again, so both directions are tested
 * against each other. Separate cases pin the byte order and the family that the combined reader
 * picks. Failure messages carry the text of the case, since one loop covers many of them.
 */
#include "common/ip_text.hpp"

#include <gtest/gtest.h>

namespace ovrim::common {
namespace {

TEST(Ipv4Text, ReadsDottedDecimal) {
  struct Case {
    const char* text;
    Ipv4Bytes bytes;
  };
  const Case cases[] = {
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"192.168.1.10", {192, 168, 1, 10}},
      {"10.0.100.9", {10, 0, 100, 9}},
  };
  for (const auto& c : cases) {
    // Each text here is already canonical, so the same pair serves for reading and for writing.
    EXPECT_EQ(parse_ipv4(c.text), c.bytes) << c.text;
    EXPECT_EQ(format_ipv4(c.bytes), c.text);
  }
}

TEST(Ipv4Text, RefusesEverythingElse) {
  const char* const refused[] = {
      "",           "1.2.3",      "1.2.3.4.5", "256.0.0.1",        "1.2.3.256",
      "1.2.3.1000", "01.2.3.4",   "1.2.3.04",  "1.2.3.00",         "0.0.0.00",
      "1.2.3.4/24", "1.2.3.4/32", " 1.2.3.4",  "1.2.3.4 ",         "1..3.4",
      ".1.2.3",     "1.2.3.",     "1.2.3.-4",  "+1.2.3.4",         "0x1.2.3.4",
      "1.2.3.4:80", "1.2.3.a",    "::1",       "255.255.255.2555", "001.002.003.004",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_ipv4(text).has_value()) << text;
  // The explicit length of 8 keeps the NUL inside the view. A plain C string would end before it
  // and read as a valid address.
  EXPECT_FALSE(parse_ipv4(std::string_view("1.2.3.4\0", 8)).has_value());
}

TEST(Ipv6Text, ReadsAllFormsAndWritesRfc5952) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"0001:0002::000a", "1:2::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // "::" for one group is read
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::1", "fe80::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::ffff:1:2", "::ffff:0.1.0.2"},
      {"::fffe:1:2", "::fffe:1:2"},
      {"1::ffff:1:2", "1::ffff:1:2"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: plain groups
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    const auto bytes = parse_ipv6(c.text);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(bytes.has_value()) << c.text;
    EXPECT_EQ(format_ipv6(*bytes), c.canonical) << c.text;
    // Reading the canonical text must give the same bytes, so shortening a run of zeros loses
    // nothing.
    EXPECT_EQ(parse_ipv6(c.canonical), bytes) << c.canonical;
  }
}

TEST(Ipv6Text, ReadsGroupsInNetworkOrder) {
  // A hexadecimal tail and a dotted tail must fill the same last four bytes, high byte of each
  // group first.
  const Ipv6Bytes expected{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(parse_ipv6("2001:db8::102:304"), expected);
  EXPECT_EQ(parse_ipv6("2001:db8::1.2.3.4"), expected);
}

TEST(Ipv6Text, RefusesEverythingElse) {
  const char* const refused[] = {
      "",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::",
      "::1:",
      ":1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2:3:4:5:6:7:8",
      "12345::",
      "g::",
      "-1::",
      "0x1::",
      "fe80::1%eth0",
      "fe80::1%1",
      "2001:db8::/32",
      "2001:db8::1/128",
      "[::1]",
      " ::1",
      "::1 ",
      "1.2.3.4",
      "::1.2.3",
      "::1.2.3.04",
      "::256.1.1.1",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3.4.5",
      "1.2.3.4::",
      "::1.2.3.4:1",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_ipv6(text).has_value()) << text;
}

TEST(IpText, EitherFamily) {
  const auto v4 = parse_ip("10.1.2.3");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->family, IpFamily::kV4);
  EXPECT_EQ(v4->octets().size(), 4u);
  EXPECT_EQ(format_ip(*v4), "10.1.2.3");

  const auto v6 = parse_ip("2001:DB8::0001");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->family, IpFamily::kV6);
  EXPECT_EQ(v6->octets().size(), 16u);
  EXPECT_EQ(format_ip(*v6), "2001:db8::1");

  // Both hold sixteen zero bytes, so only the family tells them apart.
  EXPECT_NE(IpAddress::v4({0, 0, 0, 0}), IpAddress::v6({}));
  EXPECT_FALSE(parse_ip("10.1.2").has_value());
  EXPECT_FALSE(parse_ip("10.1.2.3/8").has_value());
}

}  // namespace
}  // namespace ovrim::common
