#include "engine/packet/flow_packet.hpp"

#include <gtest/gtest.h>

#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine::packet {
namespace {

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

using test::tcp_segment;

// Whether the TCP checksum of a packet holds (and, for IPv4, its header checksum).
bool tcp_checksums_hold(const std::vector<std::uint8_t>& p) {
  const auto parsed = parse_flow_packet(p);
  if (!parsed) return false;
  const std::size_t off = parsed->transport_offset;
  if (parsed->source.ip.family == IpFamily::kV4 &&
      checksum_fold(checksum_add(0, {p.data(), off})) != 0) {
    return false;
  }
  std::uint32_t sum = checksum_add(0, parsed->source.ip.octets());
  sum = checksum_add(sum, parsed->destination.ip.octets());
  sum += kProtocolTcp + static_cast<std::uint32_t>(p.size() - off);
  return checksum_fold(checksum_add(sum, {p.data() + off, p.size() - off})) == 0;
}

TEST(FlowPacket, ReadsTcpAndUdpOfBothFamilies) {
  const auto syn = tcp_segment(at("172.31.254.1", 40000), at("93.184.216.34", 443), kTcpSyn, 0);
  const auto p = parse_flow_packet(syn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->network, Network::kTcp);
  EXPECT_EQ(p->source, at("172.31.254.1", 40000));
  EXPECT_EQ(p->destination, at("93.184.216.34", 443));
  EXPECT_TRUE(p->opens());
  EXPECT_FALSE(p->ends());
  const auto synack =
      parse_flow_packet(tcp_segment(at("::1", 1), at("::2", 2), kTcpSyn | kTcpAck, 3));
  ASSERT_TRUE(synack);
  EXPECT_FALSE(synack->opens());
  EXPECT_EQ(synack->payload.size(), 3U);
  EXPECT_TRUE(parse_flow_packet(tcp_segment(at("::1", 1), at("::2", 2), kTcpRst, 0))->ends());

  std::vector<std::uint8_t> datagram;
  build_udp_packet(at("fd7e:6f76:7269:6dff::1", 5000), at("2001:db8::1", 7000),
                   std::vector<std::uint8_t>{1, 2, 3}, datagram);
  const auto u = parse_flow_packet(datagram);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->network, Network::kUdp);
  EXPECT_EQ(u->payload.size(), 3U);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  };
  auto fragment = syn;
  fragment[6] = 0x20;  // more fragments
  auto icmp = syn;
  icmp[9] = 1;
  auto long_header = syn;
  long_header[kIpv4HeaderBytes + 12] = 15 << 4;  // a TCP header longer than the segment
  for (const auto& c : std::vector<Case>{{"fragment", fragment},
                                         {"ICMP", icmp},
                                         {"TCP header past the end", long_header},
                                         {"cut", {syn.begin(), syn.begin() + 30}},
                                         {"empty", {}}}) {
    EXPECT_FALSE(parse_flow_packet(c.packet)) << c.what;
  }
}

// The rewrite's checksums add up for every size and family, checked from scratch.
TEST(FlowPacket, RewritingKeepsTheChecksumsRight) {
  for (const auto& [from, to, new_from, new_to] :
       {std::tuple{at("172.31.254.1", 40000), at("93.184.216.34", 443), at("10.66.0.7", 40000),
                   at("93.184.216.34", 443)},
        std::tuple{at("172.31.254.1", 1), at("255.255.255.255", 65535), at("0.0.0.0", 0),
                   at("172.31.254.2", 65535)},
        std::tuple{at("fd7e:6f76:7269:6dff::1", 5), at("2606:4700:4700::1111", 53),
                   at("fd00:6f76:1::7", 5), at("2606:4700:4700::1111", 53)}}) {
    for (const std::size_t size : {0U, 1U, 2U, 1000U, 1351U}) {
      auto segment = tcp_segment(from, to, kTcpAck, size);
      ASSERT_TRUE(tcp_checksums_hold(segment));
      rewrite_flow(segment, *parse_flow_packet(segment), new_from, new_to);
      EXPECT_TRUE(tcp_checksums_hold(segment)) << size;
      EXPECT_EQ(parse_flow_packet(segment)->source, new_from);
      EXPECT_EQ(parse_flow_packet(segment)->destination, new_to);

      std::vector<std::uint8_t> payload(size, 0xA5), datagram;
      build_udp_packet(from, to, payload, datagram);
      rewrite_flow(datagram, *parse_flow_packet(datagram), new_from, new_to);
      const auto read = parse_udp_packet(datagram);
      ASSERT_TRUE(read.datagram) << "UDP checksum after the rewrite, " << size << " bytes";
      EXPECT_EQ(read.datagram->source, new_from);
      EXPECT_EQ(read.datagram->destination, new_to);
    }
  }
  // An IPv4 UDP datagram without a checksum keeps having none.
  std::vector<std::uint8_t> datagram;
  build_udp_packet(at("172.31.254.1", 1), at("5.3.3.3", 2), std::vector<std::uint8_t>{9}, datagram);
  datagram[kIpv4HeaderBytes + 6] = datagram[kIpv4HeaderBytes + 7] = 0;
  rewrite_source(datagram, *parse_flow_packet(datagram), at("10.66.0.7", 1));
  EXPECT_EQ(datagram[kIpv4HeaderBytes + 6] | datagram[kIpv4HeaderBytes + 7], 0);
  EXPECT_TRUE(parse_udp_packet(datagram).datagram);
}

}  // namespace
}  // namespace ovrim::engine::packet
