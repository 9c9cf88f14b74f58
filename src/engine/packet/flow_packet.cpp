#include "engine/packet/flow_packet.hpp"

#include <algorithm>

#include "engine/packet/byte_order.hpp"
#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine::packet {

namespace {

constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kEchoHeader = 8;  // type, code, checksum, identifier, sequence number
// Echo request and reply types of ICMP and ICMPv6.
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpV6EchoRequest = 128;
constexpr std::uint8_t kIcmpV6EchoReply = 129;

// Fills the transport part of `out` from the segment `l4` that starts at `offset` of the packet.
bool read_transport(std::uint8_t protocol, std::span<const std::uint8_t> l4, std::size_t offset,
                    FlowPacket& out) {
  if (protocol == kProtocolUdp) {
    if (l4.size() < kUdpHeaderBytes || read16(l4, 4) != l4.size()) return false;
    out.network = Network::kUdp;
    out.payload = l4.subspan(kUdpHeaderBytes);
  } else if (protocol == kProtocolTcp) {
    if (l4.size() < kTcpMinHeader) return false;
    const std::size_t header = std::size_t{l4[12]} / 16 * 4;
    if (header < kTcpMinHeader || header > l4.size()) return false;
    out.network = Network::kTcp;
    out.tcp_flags = l4[13];
    out.payload = l4.subspan(header);
  } else if (protocol == kProtocolIcmp || protocol == kProtocolIcmpV6) {
    const bool v6 = protocol == kProtocolIcmpV6;
    if (l4.size() < kEchoHeader || l4[1] != 0) return false;
    if (l4[0] == (v6 ? kIcmpV6EchoRequest : kIcmpEchoRequest)) {
      out.echo_request = true;
    } else if (l4[0] != (v6 ? kIcmpV6EchoReply : kIcmpEchoReply)) {
      return false;
    }
    out.network = Network::kIcmp;
    out.source.port = out.destination.port = read16(l4, 4);
    out.payload = l4.subspan(kEchoHeader);
    out.transport_offset = offset;
    return true;
  } else {
    return false;
  }
  out.source.port = read16(l4, 0);
  out.destination.port = read16(l4, 2);
  out.transport_offset = offset;
  return true;
}

std::optional<FlowPacket> parse_flow_v4(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv4HeaderBytes) return std::nullopt;
  const std::size_t header = std::size_t{p[0] & 0x0FU} * 4;
  const std::size_t total = read16(p, 2);
  if (header < kIpv4HeaderBytes || total < header || total > p.size()) return std::nullopt;
  if ((read16(p, 6) & 0x3FFFU) != 0) return std::nullopt;  // a fragment
  FlowPacket out;
  out.source.ip = IpAddress::v4({p[12], p[13], p[14], p[15]});
  out.destination.ip = IpAddress::v4({p[16], p[17], p[18], p[19]});
  // ICMPv6 belongs to IPv6 only.
  if (p[9] == kProtocolIcmpV6 ||
      !read_transport(p[9], p.subspan(header, total - header), header, out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<FlowPacket> parse_flow_v6(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv6HeaderBytes) return std::nullopt;
  const std::size_t payload = read16(p, 4);
  if (kIpv6HeaderBytes + payload > p.size()) return std::nullopt;
  FlowPacket out;
  std::array<std::uint8_t, 16> s{}, d{};
  std::copy(p.begin() + 8, p.begin() + 24, s.begin());
  std::copy(p.begin() + 24, p.begin() + 40, d.begin());
  out.source.ip = IpAddress::v6(s);
  out.destination.ip = IpAddress::v6(d);
  if (p[6] == kProtocolIcmp ||
      !read_transport(p[6], p.subspan(kIpv6HeaderBytes, payload), kIpv6HeaderBytes, out)) {
    return std::nullopt;
  }
  return out;
}

// The ones'-complement sum of the words that name an endpoint: its address and its port.
std::uint32_t endpoint_sum(const SocketAddress& a) { return checksum_add(a.port, a.ip.octets()); }

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), with the old words' sum `removed` and the new ones'
// sum `added` (both unfolded sums of 16-bit words).
std::uint16_t adjust(std::uint16_t checksum, std::uint32_t removed, std::uint32_t added) {
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  // Subtracting a sum is adding its ones' complement.
  std::uint32_t r = removed;
  while ((r >> 16) != 0) r = (r & 0xFFFFU) + (r >> 16);
  sum += static_cast<std::uint16_t>(~r);
  sum += added;
  return checksum_fold(sum);
}

}  // namespace

std::optional<FlowPacket> parse_flow_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return parse_flow_v4(packet);
    case 6:
      return parse_flow_v6(packet);
    default:
      return std::nullopt;
  }
}

void rewrite_flow(std::span<std::uint8_t> packet, const FlowPacket& parsed,
                  const SocketAddress& source, const SocketAddress& destination) {
  const bool v4 = parsed.source.ip.family == IpFamily::kV4;
  const std::size_t address_bytes = v4 ? 4 : 16;
  std::uint8_t* ip = packet.data();
  std::uint8_t* l4 = ip + parsed.transport_offset;
  const std::uint32_t addresses_removed =
      checksum_add(0, parsed.source.ip.octets()) + checksum_add(0, parsed.destination.ip.octets());
  const std::uint32_t addresses_added =
      checksum_add(0, source.ip.octets()) + checksum_add(0, destination.ip.octets());
  if (parsed.network == Network::kIcmp) {
    // The identifier stays; only ICMPv6's checksum covers the addresses (its pseudo-header).
    if (!v4) {
      write16(l4 + 2, adjust(read16(packet, parsed.transport_offset + 2), addresses_removed,
                             addresses_added));
    }
  } else {
    // The pseudo-header holds the addresses; the transport header holds the ports.
    const std::uint32_t removed = endpoint_sum(parsed.source) + endpoint_sum(parsed.destination);
    const std::uint32_t added = endpoint_sum(source) + endpoint_sum(destination);
    const std::size_t checksum_at = parsed.network == Network::kTcp ? 16 : 6;
    const std::uint16_t old_sum = read16(packet, parsed.transport_offset + checksum_at);
    // An IPv4 UDP checksum of zero means "none" and stays so.
    if (parsed.network == Network::kTcp || old_sum != 0) {
      std::uint16_t sum = adjust(old_sum, removed, added);
      if (parsed.network == Network::kUdp && sum == 0) sum = 0xFFFF;
      write16(l4 + checksum_at, sum);
    }
    write16(l4, source.port);
    write16(l4 + 2, destination.port);
  }
  if (v4) {
    write16(ip + 10, adjust(read16(packet, 10), addresses_removed, addresses_added));
    std::copy_n(source.ip.bytes.begin(), address_bytes, ip + 12);
    std::copy_n(destination.ip.bytes.begin(), address_bytes, ip + 16);
  } else {
    std::copy_n(source.ip.bytes.begin(), address_bytes, ip + 8);
    std::copy_n(destination.ip.bytes.begin(), address_bytes, ip + 24);
  }
}

}  // namespace ovrim::engine::packet
