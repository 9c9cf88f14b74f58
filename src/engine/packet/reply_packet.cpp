#include "engine/packet/reply_packet.hpp"

#include <algorithm>

#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine::packet {

namespace {

constexpr std::size_t kTcpHeaderBytes = 20;
constexpr std::size_t kIcmpHeaderBytes = 8;

std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

std::size_t ip_header_bytes(IpFamily family) {
  return family == IpFamily::kV4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
}

}  // namespace

bool build_tcp_reset(std::span<const std::uint8_t> packet, const FlowPacket& parsed,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  if (parsed.network != Network::kTcp || (parsed.tcp_flags & kTcpRst) != 0) return false;
  const std::uint8_t* in = packet.data() + parsed.transport_offset;
  const std::size_t ip = ip_header_bytes(parsed.source.ip.family);
  out.assign(ip + kTcpHeaderBytes, 0);
  write_ip_header(parsed.destination.ip, parsed.source.ip, kProtocolTcp, out);
  std::uint8_t* tcp = out.data() + ip;
  put16(tcp, parsed.destination.port);
  put16(tcp + 2, parsed.source.port);
  if ((parsed.tcp_flags & kTcpAck) != 0) {
    // <SEQ=SEG.ACK><CTL=RST>
    put32(tcp + 4, read32(in + 8));
    tcp[13] = kTcpRst;
  } else {
    // <SEQ=0><ACK=SEG.SEQ+SEG.LEN><CTL=RST,ACK>; SYN and FIN each count one.
    std::uint32_t length = static_cast<std::uint32_t>(parsed.payload.size());
    if ((parsed.tcp_flags & kTcpSyn) != 0) ++length;
    if ((parsed.tcp_flags & kTcpFin) != 0) ++length;
    put32(tcp + 8, read32(in + 4) + length);
    tcp[13] = kTcpRst | kTcpAck;
  }
  tcp[12] = (kTcpHeaderBytes / 4) << 4;
  const std::uint32_t pseudo =
      pseudo_header_sum(parsed.destination.ip, parsed.source.ip, kProtocolTcp, kTcpHeaderBytes);
  put16(tcp + 16, checksum_fold(checksum_add(pseudo, {tcp, kTcpHeaderBytes})));
  return true;
}

void build_unreachable(std::span<const std::uint8_t> packet, const FlowPacket& parsed,
                       Unreachable why, std::vector<std::uint8_t>& out) {
  const bool v4 = parsed.source.ip.family == IpFamily::kV4;
  const std::size_t ip = ip_header_bytes(parsed.source.ip.family);
  const std::size_t room = (v4 ? kIcmpv4MaxPacket : kIcmpv6MaxPacket) - ip - kIcmpHeaderBytes;
  // The packet as it came: its IP header's own length, not anything after it.
  const std::size_t own = v4 ? std::size_t{packet[2]} << 8 | packet[3]
                             : kIpv6HeaderBytes + (std::size_t{packet[4]} << 8 | packet[5]);
  const std::size_t quoted = std::min({room, own, packet.size()});
  out.assign(ip + kIcmpHeaderBytes + quoted, 0);
  write_ip_header(parsed.destination.ip, parsed.source.ip, v4 ? kProtocolIcmp : kProtocolIcmpV6,
                  out);
  std::uint8_t* icmp = out.data() + ip;
  if (v4) {
    icmp[0] = 3;  // destination unreachable
    icmp[1] = why == Unreachable::kPort ? 3 : 1;
  } else {
    icmp[0] = 1;  // destination unreachable
    icmp[1] = why == Unreachable::kPort ? 4 : 3;
  }
  std::copy_n(packet.begin(), quoted, icmp + kIcmpHeaderBytes);
  const std::size_t length = kIcmpHeaderBytes + quoted;
  // ICMPv6 sums its pseudo-header too; ICMP for IPv4 only its message.
  const std::uint32_t start =
      v4 ? 0 : pseudo_header_sum(parsed.destination.ip, parsed.source.ip, kProtocolIcmpV6, length);
  put16(icmp + 2, checksum_fold(checksum_add(start, {icmp, length})));
}

}  // namespace ovrim::engine::packet
