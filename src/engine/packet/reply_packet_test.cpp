#include "engine/packet/reply_packet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/packet/ip_packet.hpp"
#include "engine/packet/test_packets.hpp"

namespace ovrim::engine::packet {
namespace reply_packet_test {
namespace {

SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A TCP segment with its sequence and acknowledgement numbers set (its checksum is not kept:
// the reset does not read it).
std::vector<std::uint8_t> segment(const SocketAddress& from, const SocketAddress& to,
                                  std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                                  std::size_t data = 0) {
  auto p = test::tcp_segment(from, to, flags, data);
  const std::size_t t = from.ip.family == IpFamily::kV4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  for (int i = 0; i < 4; ++i) {
    p[t + 4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    p[t + 8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  return p;
}

std::vector<std::uint8_t> reset_for(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  const auto parsed = parse_flow_packet(in);
  EXPECT_TRUE(parsed);
  if (parsed) {
    EXPECT_TRUE(build_tcp_reset(in, *parsed, out));
  }
  return out;
}

TEST(ReplyPacket, ResetsAnswerTheSegmentByteForByte) {
  // A SYN: <SEQ=0><ACK=SEG.SEQ+1><CTL=RST,ACK>, from the destination.
  EXPECT_EQ(reset_for(segment(at("172.31.254.1", 40000), at("93.184.216.34", 443), kTcpSyn,
                              0x01020304, 0)),
            hex("450000280000400040065ad45db8d822ac1ffe01"
                "01bb9c400000000001020305501400002dd20000"));
  // A segment with ACK: <SEQ=SEG.ACK><CTL=RST>.
  EXPECT_EQ(reset_for(segment(at("fd7e:6f76:7269:6dff::1", 40000), at("2001:db8::7", 443), kTcpAck,
                              0x11111111, 0xA0B0C0D0, 5)),
            hex("60000000001406402001"
                "0db8000000000000000000000007fd7e6f7672696dff0000000000000001"
                "01bb9c40a0b0c0d0000000005004000035450000"));
}

TEST(ReplyPacket, ResetAcknowledgesDataSynAndFin) {
  const auto out = reset_for(
      segment(at("10.0.0.1", 1), at("10.0.0.2", 2), kTcpSyn | kTcpFin, 0xFFFFFFF0, 0, 20));
  ASSERT_EQ(out.size(), 40U);
  // 0xFFFFFFF0 + 20 bytes + SYN + FIN wraps to 6.
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin() + 28, out.begin() + 32)),
            (std::vector<std::uint8_t>{0, 0, 0, 6}));
  const auto parsed = parse_flow_packet(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tcp_flags, kTcpRst | kTcpAck);
  EXPECT_EQ(parsed->source, at("10.0.0.2", 2));
  EXPECT_EQ(parsed->destination, at("10.0.0.1", 1));
}

TEST(ReplyPacket, ResetIsNeverAnsweredWithAReset) {
  const auto in = segment(at("10.0.0.1", 1), at("10.0.0.2", 2), kTcpRst | kTcpAck, 7, 9);
  std::vector<std::uint8_t> out{1, 2, 3};
  EXPECT_FALSE(build_tcp_reset(in, *parse_flow_packet(in), out));
  EXPECT_TRUE(out.empty());
}

std::vector<std::uint8_t> unreachable_for(const std::vector<std::uint8_t>& in, Unreachable why) {
  std::vector<std::uint8_t> out;
  const auto parsed = parse_flow_packet(in);
  EXPECT_TRUE(parsed);
  if (parsed) {
    build_unreachable(in, *parsed, why, out);
  }
  return out;
}

TEST(ReplyPacket, UnreachableQuotesTheDatagramByteForByte) {
  std::vector<std::uint8_t> v4;
  build_udp_packet(at("172.31.254.1", 5353), at("198.51.100.9", 443),
                   std::vector<std::uint8_t>{'a', 'b', 'c'}, v4);
  EXPECT_EQ(unreachable_for(v4, Unreachable::kPort),
            hex("4500003b0000400040016664c6336409ac1ffe01"
                "0303d17700000000"
                "4500001f0000400040116670ac1ffe01c633640914e901bb000b5073616263"));
  std::vector<std::uint8_t> v6;
  build_udp_packet(at("fd7e:6f76:7269:6dff::1", 5353), at("2001:db8::9", 443),
                   std::vector<std::uint8_t>{'a', 'b', 'c'}, v6);
  EXPECT_EQ(unreachable_for(v6, Unreachable::kHost),
            hex("60000000003b3a4020010db8000000000000000000000009"
                "fd7e6f7672696dff0000000000000001"
                "0103123700000000"
                "60000000000b1140fd7e6f7672696dff000000000000000120010db8"
                "00000000000000000000000914e901bb000ba9b0616263"));
  // The codes of the other reason.
  EXPECT_EQ(unreachable_for(v4, Unreachable::kHost)[21], 1);
  EXPECT_EQ(unreachable_for(v6, Unreachable::kPort)[41], 4);
}

TEST(ReplyPacket, UnreachableOfALargeDatagramStaysWithinItsRoomAndSumsUp) {
  struct Case {
    const char* from;
    const char* to;
    std::size_t limit;
  };
  for (const Case& c : {Case{"172.31.254.1", "198.51.100.9", kIcmpv4MaxPacket},
                        Case{"fd7e:6f76:7269:6dff::1", "2001:db8::9", kIcmpv6MaxPacket}}) {
    SCOPED_TRACE(c.from);
    std::vector<std::uint8_t> in;
    build_udp_packet(at(c.from, 1), at(c.to, 2), std::vector<std::uint8_t>(1400, 0x5A), in);
    in.push_back(0xEE);  // bytes past the packet's own length are no part of it
    const auto out = unreachable_for(in, Unreachable::kPort);
    ASSERT_EQ(out.size(), c.limit);
    const bool v4 = c.limit == kIcmpv4MaxPacket;
    const std::size_t ip = v4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
    EXPECT_TRUE(
        std::equal(out.begin() + static_cast<std::ptrdiff_t>(ip + 8), out.end(), in.begin()));
    std::uint32_t sum = 0;
    if (v4) {
      EXPECT_EQ(checksum_fold(checksum_add(0, {out.data(), ip})), 0);
    } else {
      sum = pseudo_header_sum(at(c.to, 0).ip, at(c.from, 0).ip, kProtocolIcmpV6, out.size() - ip);
    }
    EXPECT_EQ(checksum_fold(checksum_add(sum, {out.data() + ip, out.size() - ip})), 0);
  }
  // A small datagram with trailing bytes quotes only the datagram.
  std::vector<std::uint8_t> small;
  build_udp_packet(at("10.0.0.1", 1), at("10.0.0.2", 2), std::vector<std::uint8_t>{1}, small);
  const std::size_t own = small.size();
  small.resize(own + 10, 0xEE);
  EXPECT_EQ(unreachable_for(small, Unreachable::kPort).size(), kIpv4HeaderBytes + 8 + own);
}

}  // namespace
}  // namespace reply_packet_test
}  // namespace ovrim::engine::packet
