/*
 * Compares built packets with fixed hex strings, so that a mistake shared by a builder and its
 * parser still shows. The same packets then go back through the parsers, which must return the
 * fields that went in. Copies damaged in one place, cut short or stripped of their checksum must
 * be refused. The first test covers UDP and ICMP echo over IPv4, the second UDP over IPv6 and the
 * calls that serve both families.
 */
#include "engine/wireguard/packet_build.hpp"

#include <gtest/gtest.h>

#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

TEST(PacketBuild, UdpAndIcmpMatchIndependentlyComputedBytes) {
  const std::uint8_t q[] = {'q'};
  // The total length 0x001d is 29: 20 bytes of IPv4 header, 8 of UDP header and 1 of payload. The
  // UDP length field counts only the last two, so it holds 9.
  EXPECT_EQ(test::hex(build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, q)),
            "4500001d00004000401126080a6300020a6300010fa0003500096a3e71");
  // The packet stays in a named vector because the parsed payload is a span into it.
  const auto udp = build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, q);
  const auto parsed_udp = parse_udp4(udp);
  ASSERT_TRUE(parsed_udp);
  EXPECT_EQ(parsed_udp->src_port, 4000);
  EXPECT_EQ(parsed_udp->dst_port, 53);
  EXPECT_EQ(parsed_udp->payload.size(), 1u);
  EXPECT_EQ(parsed_udp->payload[0], 'q');
  // Byte 10 lies in the IPv4 header checksum, byte 25 in the UDP length and byte 28 is the
  // payload, so each check is hit on its own.
  for (std::size_t at : {std::size_t{10}, std::size_t{25}, std::size_t{28}}) {
    auto bad = udp;
    bad[at] ^= 1;
    EXPECT_FALSE(parse_udp4(bad)) << at;
  }
  const std::uint8_t payload[] = {1, 2};
  const auto echo = build_icmp_echo({10, 99, 0, 2}, {10, 99, 0, 1}, 7, 1, payload);
  EXPECT_EQ(test::hex(echo), "4500001e00004000400126170a6300020a6300010800f6f5000700010102");
  const auto parsed = parse_icmp_echo(echo);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->reply);
  EXPECT_EQ(parsed->id, 7);
  EXPECT_EQ(parsed->sequence, 1);
  auto damaged = echo;
  // Byte 29 is the last payload byte (20 + 8 + 2 bytes in all), which the ICMP checksum covers.
  damaged[29] ^= 1;
  EXPECT_FALSE(parse_icmp_echo(damaged));
}

TEST(PacketBuild, Udp6MatchesIndependentlyComputedBytesAndParsesBack) {
  const std::uint8_t q[] = {'q'};
  const auto src = *common::parse_ip("fd00:99::2");
  const auto dst = *common::parse_ip("fd00:99::1");
  const auto udp = build_udp(src, 4000, dst, 53, q);
  EXPECT_EQ(test::hex(udp),
            "6000000000091140fd000099000000000000000000000002fd000099000000000000000000000001"
            "0fa00035000983d071");
  const auto parsed = parse_udp(udp);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->src, src);
  EXPECT_EQ(parsed->dst, dst);
  EXPECT_EQ(parsed->src_port, 4000);
  EXPECT_EQ(parsed->dst_port, 53);
  ASSERT_EQ(parsed->payload.size(), 1u);
  EXPECT_EQ(parsed->payload[0], 'q');
  // A changed address, length, checksum or payload byte, a missing checksum, a cut packet and an
  // extension header are all refused.
  for (std::size_t at : {std::size_t{5}, std::size_t{6}, std::size_t{9}, std::size_t{39},
                         std::size_t{45}, std::size_t{47}, std::size_t{48}}) {
    // With a 40-byte IPv6 header, byte 5 is in the payload length, 6 is the next header, 9 and 39
    // are in the addresses, 45 is in the UDP length, 47 in the checksum and 48 is the payload.
    auto bad = udp;
    bad[at] ^= 1;
    EXPECT_FALSE(parse_udp(bad)) << at;
  }
  auto no_checksum = udp;
  // A UDP checksum field of zero means that none was sent, which IPv4 allows.
  no_checksum[46] = no_checksum[47] = 0;
  EXPECT_FALSE(parse_udp(no_checksum));
  // The length fields still promise 9 bytes after the IPv6 header, but only 8 are left.
  EXPECT_FALSE(parse_udp(std::span(udp).first(udp.size() - 1)));
  // The family-neutral calls give the IPv4 packet of build_udp4.
  const auto v4 =
      build_udp(*common::parse_ip("10.99.0.2"), 4000, *common::parse_ip("10.99.0.1"), 53, q);
  EXPECT_EQ(v4, build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, q));
  const auto parsed4 = parse_udp(v4);
  ASSERT_TRUE(parsed4);
  EXPECT_EQ(parsed4->src, *common::parse_ip("10.99.0.2"));
  EXPECT_EQ(parsed4->dst_port, 53);
}

}  // namespace
}  // namespace ovrim::engine::wireguard
