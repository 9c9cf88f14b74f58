#include "engine/packet/flow_packet.hpp"

#include <gtest/gtest.h>

#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine::packet {
namespace {

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

// A TCP segment with a correct checksum (the pseudo-header's included), built by hand.
std::vector<std::uint8_t> tcp(const SocketAddress& from, const SocketAddress& to,
                              std::uint8_t flags, std::size_t data_bytes) {
  const bool v4 = from.ip.family == IpFamily::kV4;
  const std::size_t ip = v4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  const std::size_t segment = 20 + data_bytes;
  std::vector<std::uint8_t> p(ip + segment, 0);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = kProtocolTcp;
    std::copy_n(from.ip.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(to.ip.bytes.begin(), 4, p.begin() + 16);
    const auto sum = checksum_fold(checksum_add(0, {p.data(), ip}));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(segment >> 8);
    p[5] = static_cast<std::uint8_t>(segment);
    p[6] = kProtocolTcp;
    p[7] = 64;
    std::copy_n(from.ip.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(to.ip.bytes.begin(), 16, p.begin() + 24);
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = static_cast<std::uint8_t>(from.port >> 8);
  t[1] = static_cast<std::uint8_t>(from.port);
  t[2] = static_cast<std::uint8_t>(to.port >> 8);
  t[3] = static_cast<std::uint8_t>(to.port);
  t[12] = 5 << 4;
  t[13] = flags;
  for (std::size_t i = 0; i < data_bytes; ++i) t[20 + i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t sum = checksum_add(0, from.ip.octets());
  sum = checksum_add(sum, to.ip.octets());
  sum += kProtocolTcp + static_cast<std::uint32_t>(segment);
  const auto folded = checksum_fold(checksum_add(sum, {t, segment}));
  t[16] = static_cast<std::uint8_t>(folded >> 8);
  t[17] = static_cast<std::uint8_t>(folded);
  return p;
}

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
  const auto syn = tcp(at("172.31.254.1", 40000), at("93.184.216.34", 443), kTcpSyn, 0);
  const auto p = parse_flow_packet(syn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->network, Network::kTcp);
  EXPECT_EQ(p->source, at("172.31.254.1", 40000));
  EXPECT_EQ(p->destination, at("93.184.216.34", 443));
  EXPECT_TRUE(p->opens());
  EXPECT_FALSE(p->ends());
  const auto synack = parse_flow_packet(tcp(at("::1", 1), at("::2", 2), kTcpSyn | kTcpAck, 3));
  ASSERT_TRUE(synack);
  EXPECT_FALSE(synack->opens());
  EXPECT_EQ(synack->payload.size(), 3U);
  EXPECT_TRUE(parse_flow_packet(tcp(at("::1", 1), at("::2", 2), kTcpRst, 0))->ends());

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
      auto segment = tcp(from, to, kTcpAck, size);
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
