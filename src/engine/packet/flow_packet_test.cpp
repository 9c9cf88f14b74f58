/*
 * Exercises the reading and in-place rewriting of flow packets over IPv4 and IPv6. Packets come
 * from builders, go through parse_flow_packet, and are either compared field by field or damaged
 * in one respect and expected to be refused. The rewriting tests parse a packet, pass that result
 * to the rewrite, then parse again, because the first result is stale by then. Rewriting adjusts
 * checksums incrementally, while the checks here sum the whole packet anew, so a wrong adjustment
 * shows up as a nonzero fold.
 */
#include "engine/packet/flow_packet.hpp"

#include <gtest/gtest.h>

#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine::packet {
namespace flow_packet_test {
namespace {

// The result of parse_ip is dereferenced without a test, so the text must be a valid address
// literal.
SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

using test::tcp_segment;

// Whether the TCP checksum of a packet holds (and, for IPv4, its header checksum).
bool tcp_checksums_hold(const std::vector<std::uint8_t>& p) {
  // parse_flow_packet supplies only the addresses and the transport offset here; it checks no
  // checksum itself, so the sums below are what decide.
  const auto parsed = parse_flow_packet(p);
  if (!parsed) return false;
  const std::size_t off = parsed->transport_offset;
  // Summing a header together with its stored checksum gives 0xFFFF when it holds, which
  // checksum_fold complements to 0. For IPv4 the transport offset is also the header's length,
  // options included.
  if (parsed->source.ip.family == IpFamily::kV4 &&
      checksum_fold(checksum_add(0, {p.data(), off})) != 0) {
    return false;
  }
  std::uint32_t sum = checksum_add(0, parsed->source.ip.octets());
  sum = checksum_add(sum, parsed->destination.ip.octets());
  // The pseudo-header's TCP length is taken as everything after the IP header, so the packet must
  // end with its segment and carry no trailing bytes.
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
  // The packet is a temporary that is gone after this statement, so the checks below may read the
  // payload's size but not its bytes.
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
  // The edits to copies of the SYN leave its IPv4 header checksum stale. parse_flow_packet does
  // not verify that checksum, so the refusals come from the edited fields.
  auto fragment = syn;
  fragment[6] = 0x20;  // more fragments
  auto icmp = syn;
  // The source port 40000 is 0x9C40, so its bytes are now read as type 0x9C and code 0x40; the
  // nonzero code is enough for a refusal.
  icmp[9] = 1;  // ICMP type 0x9c: no echo
  auto long_header = syn;
  // The upper four bits count 32-bit words: 240 / 16 * 4 gives a header of 60 bytes.
  long_header[kIpv4HeaderBytes + 12] = 15 << 4;  // a TCP header longer than the segment
  // The cut packet keeps its old total length, which exceeds the 30 bytes left, so it is refused
  // before its TCP header is looked at.
  for (const auto& c : std::vector<Case>{{"fragment", fragment},
                                         {"ICMP other than echo", icmp},
                                         {"TCP header past the end", long_header},
                                         {"cut", {syn.begin(), syn.begin() + 30}},
                                         {"empty", {}}}) {
    EXPECT_FALSE(parse_flow_packet(c.packet)) << c.what;
  }
}

IpAddress ip(const char* text) { return *common::parse_ip(text); }

// Whether an ICMP echo's checksums hold, its IPv6 pseudo-header included.
bool echo_checksums_hold(const std::vector<std::uint8_t>& p) {
  const auto parsed = parse_flow_packet(p);
  if (!parsed || parsed->network != Network::kIcmp) return false;
  const std::size_t off = parsed->transport_offset;
  // An IPv4 echo's checksum covers the ICMP message alone, so the sum starts from zero; the IPv6
  // branch first adds the addresses, the protocol number and the message length.
  std::uint32_t sum = 0;
  if (parsed->source.ip.family == IpFamily::kV4) {
    if (checksum_fold(checksum_add(0, {p.data(), off})) != 0) return false;
  } else {
    sum =
        checksum_add(checksum_add(0, parsed->source.ip.octets()), parsed->destination.ip.octets());
    sum += kProtocolIcmpV6 + static_cast<std::uint32_t>(p.size() - off);
  }
  return checksum_fold(checksum_add(sum, {p.data() + off, p.size() - off})) == 0;
}

// Echo requests and replies of both families are flow packets; their identifier stands for the
// port at both ends. Other ICMP messages, and each family's ICMP in the other, are not.
TEST(FlowPacket, ReadsIcmpEchoOfBothFamilies) {
  struct Echo {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool request;
  };
  const Echo echoes[] = {
      {"IPv4 request", test::icmp_echo(ip("172.31.254.1"), ip("93.184.216.34"), 0x1234, true, 56),
       true},
      {"IPv4 reply", test::icmp_echo(ip("93.184.216.34"), ip("10.66.0.7"), 0x1234, false, 56),
       false},
      {"IPv6 request",
       test::icmp_echo(ip("fd7e:6f76:7269:6dff::1"), ip("2001:db8::1"), 0x1234, true), true},
      {"IPv6 reply", test::icmp_echo(ip("2001:db8::1"), ip("fd00:6f76:1::7"), 0x1234, false),
       false},
  };
  for (const auto& e : echoes) {
    SCOPED_TRACE(e.what);
    const auto p = parse_flow_packet(e.packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->network, Network::kIcmp);
    EXPECT_EQ(p->source.port, 0x1234);
    EXPECT_EQ(p->destination.port, 0x1234);
    EXPECT_EQ(p->echo_request, e.request);
    // Both predicates require the TCP network, so an echo neither opens nor ends a flow.
    EXPECT_FALSE(p->opens());
    EXPECT_FALSE(p->ends());
  }
  const auto v4 = test::icmp_echo(ip("172.31.254.1"), ip("93.184.216.34"), 7, true, 4);
  const auto v6 = test::icmp_echo(ip("fd7e:6f76:7269:6dff::1"), ip("2001:db8::1"), 7, true, 4);
  auto unreachable = v4;
  unreachable[kIpv4HeaderBytes] = 3;
  auto coded = v4;
  coded[kIpv4HeaderBytes + 1] = 1;
  auto v6_type_in_v4 = v4;
  v6_type_in_v4[kIpv4HeaderBytes] = 128;
  auto icmpv6_in_v4 = v4;
  icmpv6_in_v4[9] = kProtocolIcmpV6;
  // With type 128 the message would pass read_transport as an ICMPv6 echo request, so only the
  // protocol check in parse_flow_v4 can refuse it.
  icmpv6_in_v4[kIpv4HeaderBytes] = 128;
  auto icmp_in_v6 = v6;
  icmp_in_v6[6] = kProtocolIcmp;
  // Type 8 likewise makes a well-formed ICMP request, leaving the refusal to the protocol check in
  // parse_flow_v6.
  icmp_in_v6[kIpv6HeaderBytes] = 8;
  auto neighbour_solicitation = v6;
  neighbour_solicitation[kIpv6HeaderBytes] = 135;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  };
  for (const auto& c : std::vector<Case>{
           {"destination unreachable", unreachable},
           {"an echo type with a code", coded},
           {"the ICMPv6 request type in ICMP", v6_type_in_v4},
           {"ICMPv6 in IPv4", icmpv6_in_v4},
           {"ICMP in IPv6", icmp_in_v6},
           {"neighbour solicitation", neighbour_solicitation},
           {"cut inside the echo header", {v4.begin(), v4.begin() + kIpv4HeaderBytes + 7}},
       }) {
    auto packet = c.packet;
    // The cut packet has 27 bytes. Writing 27 into its total length gets it past the length check
    // in parse_flow_v4, so that read_transport sees seven bytes where an echo header needs eight.
    if (packet.size() >= kIpv4HeaderBytes && (packet[0] >> 4) == 4) {
      // Keep the IPv4 header whole and its checksum right: only the ICMP part is at fault.
      packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
      packet[3] = static_cast<std::uint8_t>(packet.size());
      // The checksum field must be zero while the header is summed, or the old value would be
      // counted into the new one.
      packet[10] = packet[11] = 0;
      const auto sum = checksum_fold(checksum_add(0, {packet.data(), kIpv4HeaderBytes}));
      packet[10] = static_cast<std::uint8_t>(sum >> 8);
      packet[11] = static_cast<std::uint8_t>(sum);
    }
    EXPECT_FALSE(parse_flow_packet(packet)) << c.what;
  }
}

// Moving an echo between addresses keeps its checksums right (ICMPv6's covers the addresses,
// ICMP's does not) and its identifier and type as they were.
TEST(FlowPacket, RewritingAnEchoKeepsItsChecksumsRight) {
  for (const auto& [from, to, new_from] :
       {std::tuple{ip("172.31.254.1"), ip("93.184.216.34"), ip("10.66.0.7")},
        std::tuple{ip("fd7e:6f76:7269:6dff::1"), ip("2606:4700:4700::1111"),
                   ip("fd00:6f76:1::7")}}) {
    // Odd sizes leave a last byte without a partner, which checksum_add counts as the high byte of
    // a word.
    for (const std::size_t size : {0U, 1U, 56U, 1351U}) {
      auto echo = test::icmp_echo(from, to, 0xBEEF, true, size);
      ASSERT_TRUE(echo_checksums_hold(echo));
      const auto before = parse_flow_packet(echo);
      const auto type = echo[before->transport_offset];
      // The port passed on is the echo's identifier; rewrite_flow writes no ports for ICMP, so the
      // identifier in the packet stays 0xBEEF.
      rewrite_source(echo, *before, SocketAddress{new_from, before->source.port});
      EXPECT_TRUE(echo_checksums_hold(echo)) << size;
      const auto after = parse_flow_packet(echo);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->source, (SocketAddress{new_from, 0xBEEF}));
      EXPECT_EQ(after->destination, (SocketAddress{to, 0xBEEF}));
      EXPECT_EQ(echo[after->transport_offset], type);
    }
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
      // The packet is parsed afresh for the call, since the rewrite subtracts the old addresses
      // and ports as parsed and needs them to match the bytes.
      rewrite_flow(segment, *parse_flow_packet(segment), new_from, new_to);
      EXPECT_TRUE(tcp_checksums_hold(segment)) << size;
      EXPECT_EQ(parse_flow_packet(segment)->source, new_from);
      EXPECT_EQ(parse_flow_packet(segment)->destination, new_to);

      std::vector<std::uint8_t> payload(size, 0xA5), datagram;
      build_udp_packet(from, to, payload, datagram);
      rewrite_flow(datagram, *parse_flow_packet(datagram), new_from, new_to);
      // parse_udp_packet, unlike parse_flow_packet, verifies the IPv4 header and UDP checksums, so
      // a datagram coming back means that the adjusted ones hold.
      const auto read = parse_udp_packet(datagram);
      ASSERT_TRUE(read.datagram) << "UDP checksum after the rewrite, " << size << " bytes";
      EXPECT_EQ(read.datagram->source, new_from);
      EXPECT_EQ(read.datagram->destination, new_to);
    }
  }
  // An IPv4 UDP datagram without a checksum keeps having none.
  std::vector<std::uint8_t> datagram;
  build_udp_packet(at("172.31.254.1", 1), at("5.3.3.3", 2), std::vector<std::uint8_t>{9}, datagram);
  // The IPv4 header checksum does not cover these two bytes, so clearing them leaves the header
  // valid.
  datagram[kIpv4HeaderBytes + 6] = datagram[kIpv4HeaderBytes + 7] = 0;
  rewrite_source(datagram, *parse_flow_packet(datagram), at("10.66.0.7", 1));
  EXPECT_EQ(datagram[kIpv4HeaderBytes + 6] | datagram[kIpv4HeaderBytes + 7], 0);
  // The datagram is still accepted because IPv4 allows a zero UDP checksum, while the rewritten
  // header checksum has to add up.
  EXPECT_TRUE(parse_udp_packet(datagram).datagram);
}

}  // namespace
}  // namespace flow_packet_test
}  // namespace ovrim::engine::packet
