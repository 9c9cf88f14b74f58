#include "engine/packet/ip_packet.hpp"

#include <gtest/gtest.h>

#include "engine/core/test_samples.hpp"

namespace ovrim::engine::packet {
namespace ip_packet_test {
namespace {

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

// Expected bytes computed apart from this code, by the checksum rules of RFC 768, 791 and 8200.
TEST(IpPacket, BuildsIpv4AndIpv6DatagramsWithTheirChecksums) {
  const auto payload = engine::test::from_hex("abcd81800001000000000000");
  std::vector<std::uint8_t> out;
  build_udp_packet(at("172.31.254.2", 53), at("172.31.254.1", 40000), payload, out);
  EXPECT_EQ(out, engine::test::from_hex("45000028000040004011e681ac1ffe02ac1ffe0100359c400014e1bd"
                                        "abcd81800001000000000000"));
  build_udp_packet(at("fd7e:6f76:7269:6dff::2", 53), at("fd7e:6f76:7269:6dff::1", 40000), payload,
                   out);
  EXPECT_EQ(
      out, engine::test::from_hex("6000000000141140fd7e6f7672696dff0000000000000002fd7e6f7672696dff"
                                  "000000000000000100359c4000149b42abcd81800001000000000000"));
}

TEST(IpPacket, ReadsWhatItBuilds) {
  const auto payload = engine::test::from_hex("0102030405");
  for (const auto& [src, dst] : {std::pair{at("10.0.0.1", 1234), at("172.31.254.2", 53)},
                                 std::pair{at("fd7e::1", 1234), at("fd7e::2", 53)}}) {
    std::vector<std::uint8_t> out;
    build_udp_packet(src, dst, payload, out);
    const auto parsed = parse_udp_packet(out);
    ASSERT_TRUE(parsed.datagram);
    EXPECT_EQ(parsed.datagram->source, src);
    EXPECT_EQ(parsed.datagram->destination, dst);
    EXPECT_EQ(
        std::vector<std::uint8_t>(parsed.datagram->payload.begin(), parsed.datagram->payload.end()),
        payload);
  }
}

// Sets a 16-bit field and, for IPv4, makes the header checksum right again, so only the field
// under test is wrong.
void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v, bool fix_v4 = true) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
  if (fix_v4 && (p[0] >> 4) == 4) {
    const std::size_t header = std::size_t{p[0] & 0xFU} * 4;
    p[10] = p[11] = 0;
    const auto sum = checksum_fold(checksum_add(0, {p.data(), std::min(header, p.size())}));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  }
}

TEST(IpPacket, RefusesBadPacketsWithTheirReason) {
  std::vector<std::uint8_t> v4, v6;
  build_udp_packet(at("10.0.0.1", 1234), at("172.31.254.2", 53), engine::test::from_hex("00112233"),
                   v4);
  build_udp_packet(at("fd7e::1", 1234), at("fd7e::2", 53), engine::test::from_hex("00112233"), v6);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    Drop drop;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::vector<std::uint8_t> p, Drop d) {
    cases.push_back({what, std::move(p), d});
  };
  add("empty", {}, Drop::kTruncated);
  add("v4 header cut", {v4.begin(), v4.begin() + 19}, Drop::kTruncated);
  add("v6 header cut", {v6.begin(), v6.begin() + 39}, Drop::kTruncated);
  add(
      "version 5",
      [&] {
        auto p = v4;
        p[0] = 0x55;
        return p;
      }(),
      Drop::kVersion);
  add(
      "v4 header length 4 words",
      [&] {
        auto p = v4;
        p[0] = 0x44;
        return p;
      }(),
      Drop::kBadLength);
  add(
      "v4 total past the end",
      [&] {
        auto p = v4;
        put16(p, 2, 100);
        return p;
      }(),
      Drop::kBadLength);
  add(
      "v4 total inside the header",
      [&] {
        auto p = v4;
        put16(p, 2, 19);
        return p;
      }(),
      Drop::kBadLength);
  add(
      "v4 header checksum",
      [&] {
        auto p = v4;
        p[10] ^= 1;
        return p;
      }(),
      Drop::kBadChecksum);
  add(
      "v4 options",
      [&] {
        auto p = v4;
        p.insert(p.begin() + 20, {1, 1, 1, 0});  // NOP NOP NOP EOL
        p[0] = 0x46;
        put16(p, 2, static_cast<std::uint16_t>(p.size()));
        return p;
      }(),
      Drop::kIpOptions);
  add(
      "v4 more fragments",
      [&] {
        auto p = v4;
        put16(p, 6, 0x2000);
        return p;
      }(),
      Drop::kFragment);
  add(
      "v4 fragment offset",
      [&] {
        auto p = v4;
        put16(p, 6, 0x0001);
        return p;
      }(),
      Drop::kFragment);
  add(
      "v4 TCP",
      [&] {
        auto p = v4;
        p[9] = 6;
        put16(p, 6, 0x4000);
        return p;
      }(),
      Drop::kNotUdp);
  add(
      "v4 UDP length short",
      [&] {
        auto p = v4;
        put16(p, 24, 11);
        return p;
      }(),
      Drop::kBadLength);
  add(
      "v4 UDP header cut",
      [&] {
        auto p = v4;
        p.resize(24);
        put16(p, 2, 24);
        return p;
      }(),
      Drop::kTruncated);
  add(
      "v4 UDP checksum",
      [&] {
        auto p = v4;
        p.back() ^= 0x40;
        return p;
      }(),
      Drop::kBadChecksum);
  add(
      "v6 payload past the end",
      [&] {
        auto p = v6;
        put16(p, 4, 200);
        return p;
      }(),
      Drop::kBadLength);
  add(
      "v6 fragment header",
      [&] {
        auto p = v6;
        p[6] = 44;
        return p;
      }(),
      Drop::kFragment);
  add(
      "v6 hop-by-hop options",
      [&] {
        auto p = v6;
        p[6] = 0;
        return p;
      }(),
      Drop::kIpOptions);
  add(
      "v6 ICMPv6",
      [&] {
        auto p = v6;
        p[6] = 58;
        return p;
      }(),
      Drop::kNotUdp);
  add(
      "v6 zero UDP checksum",
      [&] {
        auto p = v6;
        put16(p, 46, 0);
        return p;
      }(),
      Drop::kBadChecksum);
  add(
      "v6 UDP checksum",
      [&] {
        auto p = v6;
        p.back() ^= 0x40;
        return p;
      }(),
      Drop::kBadChecksum);

  for (const auto& c : cases) {
    const auto parsed = parse_udp_packet(c.packet);
    EXPECT_FALSE(parsed.datagram) << c.what;
    EXPECT_EQ(drop_name(parsed.drop), drop_name(c.drop)) << c.what;
  }
  // An IPv4 datagram sent without a checksum is taken; trailing bytes past the total are ignored.
  auto no_sum = v4;
  put16(no_sum, 26, 0);
  EXPECT_TRUE(parse_udp_packet(no_sum).datagram);
  auto padded = v4;
  padded.push_back(0);
  EXPECT_TRUE(parse_udp_packet(padded).datagram);
}

}  // namespace
}  // namespace ip_packet_test
}  // namespace ovrim::engine::packet
