#include "engine/wireguard/packet_build.hpp"

#include <gtest/gtest.h>

#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

TEST(PacketBuild, UdpAndIcmpMatchIndependentlyComputedBytes) {
  const std::uint8_t q[] = {'q'};
  EXPECT_EQ(test::hex(build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, q)),
            "4500001d00004000401126080a6300020a6300010fa0003500096a3e71");
  const auto udp = build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, q);
  const auto parsed_udp = parse_udp4(udp);
  ASSERT_TRUE(parsed_udp);
  EXPECT_EQ(parsed_udp->src_port, 4000);
  EXPECT_EQ(parsed_udp->dst_port, 53);
  EXPECT_EQ(parsed_udp->payload.size(), 1u);
  EXPECT_EQ(parsed_udp->payload[0], 'q');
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
  damaged[29] ^= 1;
  EXPECT_FALSE(parse_icmp_echo(damaged));
}

}  // namespace
}  // namespace ovrim::engine::wireguard
