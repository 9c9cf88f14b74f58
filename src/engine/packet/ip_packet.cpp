/*
 * Turns raw IP packets into UDP datagrams and builds such packets from their parts. Reading picks
 * a parser by the version nibble, checks the IP header, and hands exactly the UDP bytes to one
 * shared reader; the first failed check decides the reported reason. Writing zeroes the buffer,
 * fills in the IP header, then the UDP header and payload, and computes the UDP checksum last.
 * Both directions share the same summing and folding functions, where data summed with its own
 * correct checksum folds to zero.
 */
#include "engine/packet/ip_packet.hpp"

#include <algorithm>
#include <array>

#include "engine/packet/byte_order.hpp"

namespace ovrim::engine::packet {

namespace {

// IPv6 next-header values that parse_v6 recognises only to report a more precise reason than
// kNotUdp.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kDestinationOptions = 60;

ParsedPacket refused(Drop d) { return ParsedPacket{std::nullopt, d}; }

// The UDP datagram in `udp` (exactly its bytes), checked against its pseudo-header.
ParsedPacket read_udp(const IpAddress& src, const IpAddress& dst, std::span<const std::uint8_t> udp,
                      bool zero_checksum_allowed) {
  if (udp.size() < kUdpHeaderBytes) return refused(Drop::kTruncated);
  // The length must match exactly, so bytes left over after the datagram inside the IP payload are
  // refused too.
  if (read16(udp, 4) != udp.size()) return refused(Drop::kBadLength);
  const std::uint16_t sent = read16(udp, 6);
  if (sent == 0) {
    if (!zero_checksum_allowed) return refused(Drop::kBadChecksum);
  } else if (checksum_fold(
                 checksum_add(pseudo_header_sum(src, dst, kProtocolUdp, udp.size()), udp)) != 0) {
    return refused(Drop::kBadChecksum);
  }
  UdpDatagram d;
  d.source = SocketAddress{src, read16(udp, 0)};
  d.destination = SocketAddress{dst, read16(udp, 2)};
  d.payload = udp.subspan(kUdpHeaderBytes);
  // The drop value is only a filler here; callers must look at the datagram first. Its payload is
  // a view into the packet, whose buffer has to outlive it.
  return ParsedPacket{d, Drop::kTruncated};
}

ParsedPacket parse_v4(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv4HeaderBytes) return refused(Drop::kTruncated);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value gives
  // 60.
  const std::size_t header = std::size_t{p[0] & 0x0FU} * 4;
  if (header < kIpv4HeaderBytes) return refused(Drop::kBadLength);
  const std::size_t total = read16(p, 2);
  // Bytes beyond the total length are tolerated and cut off below. This check also keeps the
  // header within the packet before it is summed.
  if (total < header || total > p.size()) return refused(Drop::kBadLength);
  if (checksum_fold(checksum_add(0, p.first(header))) != 0) {
    return refused(Drop::kBadChecksum);
  }
  // Options are refused only after the checksum, so a damaged header that has options counts as
  // kBadChecksum.
  if (header != kIpv4HeaderBytes) return refused(Drop::kIpOptions);
  const std::uint16_t fragment = read16(p, 6);
  // The mask leaves out 0x4000, the don't-fragment flag, so packets carrying just that flag pass.
  if ((fragment & 0x3FFFU) != 0) return refused(Drop::kFragment);  // more fragments or an offset
  if (p[9] != kProtocolUdp) return refused(Drop::kNotUdp);
  const IpAddress src = IpAddress::v4({p[12], p[13], p[14], p[15]});
  const IpAddress dst = IpAddress::v4({p[16], p[17], p[18], p[19]});
  return read_udp(src, dst, p.subspan(header, total - header), true);
}

ParsedPacket parse_v6(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv6HeaderBytes) return refused(Drop::kTruncated);
  const std::size_t payload = read16(p, 4);
  // The IPv6 length field excludes the 40-byte header, unlike IPv4's total length.
  if (kIpv6HeaderBytes + payload > p.size()) return refused(Drop::kBadLength);
  switch (p[6]) {
    case kProtocolUdp:
      break;
    case kFragmentHeader:
      return refused(Drop::kFragment);
    case kHopByHop:
    case kRouting:
    case kDestinationOptions:
      return refused(Drop::kIpOptions);
    default:
      return refused(Drop::kNotUdp);
  }
  std::array<std::uint8_t, 16> s{}, d{};
  std::copy(p.begin() + 8, p.begin() + 24, s.begin());
  std::copy(p.begin() + 24, p.begin() + 40, d.begin());
  return read_udp(IpAddress::v6(s), IpAddress::v6(d), p.subspan(kIpv6HeaderBytes, payload), false);
}

}  // namespace

std::string_view drop_name(Drop d) {
  // Indexed by the enumerator's value, so the names must keep the order of Drop and grow together
  // with kDropKinds.
  static constexpr std::array<std::string_view, kDropKinds> kNames = {
      "truncated",   "badLength",   "badChecksum",   "fragment", "ipOptions", "version",   "notUdp",
      "notHijacked", "notDnsQuery", "questionCount", "busy",     "tooLarge",  "sendFailed"};
  return kNames[static_cast<std::size_t>(d)];
}

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  // An odd last byte counts as the high byte of a word padded with zero: 12 34 56 sums to 0x1234 +
  // 0x5600 = 0x6834. When sums are chained, only the last piece may therefore have an odd length.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  // Folding now and then keeps the sum from overflowing on the largest datagrams.
  return (sum & 0xFFFFU) + (sum >> 16);
}

// One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result is
// 0xFFFE.
std::uint16_t checksum_fold(std::uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFFU) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

ParsedPacket parse_udp_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return refused(Drop::kTruncated);
  switch (packet[0] >> 4) {
    case 4:
      return parse_v4(packet);
    case 6:
      return parse_v6(packet);
    default:
      return refused(Drop::kVersion);
  }
}

std::uint32_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                std::size_t length) {
  std::uint32_t sum = checksum_add(0, src.octets());
  sum = checksum_add(sum, dst.octets());
  sum += protocol;
  // The length is added as two 16-bit words, as a 32-bit field would be.
  sum += static_cast<std::uint32_t>(length >> 16);
  sum += static_cast<std::uint32_t>(length & 0xFFFF);
  return sum;
}

std::size_t write_ip_header(const IpAddress& source, const IpAddress& destination,
                            std::uint8_t protocol, std::span<std::uint8_t> out) {
  std::uint8_t* ip = out.data();
  if (source.family == IpFamily::kV4) {
    ip[0] = 0x45;
    write16(ip + 2, static_cast<std::uint16_t>(out.size()));
    write16(ip + 6, 0x4000);  // don't fragment: what the engine writes is sized to the link
    ip[8] = kDefaultHopLimit;
    ip[9] = protocol;
    std::copy_n(source.bytes.begin(), 4, ip + 12);
    std::copy_n(destination.bytes.begin(), 4, ip + 16);
    // Computed last because it covers the other header fields, with its own field still zero from
    // the caller's clearing.
    write16(ip + 10, checksum_fold(checksum_add(0, {ip, kIpv4HeaderBytes})));
    return kIpv4HeaderBytes;
  }
  ip[0] = 0x60;
  write16(ip + 4, static_cast<std::uint16_t>(out.size() - kIpv6HeaderBytes));
  ip[6] = protocol;
  ip[7] = kDefaultHopLimit;
  std::copy_n(source.bytes.begin(), 16, ip + 8);
  std::copy_n(destination.bytes.begin(), 16, ip + 24);
  return kIpv6HeaderBytes;
}

void build_udp_packet(const SocketAddress& source, const SocketAddress& destination,
                      std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  const std::size_t ip_header =
      source.ip.family == IpFamily::kV4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  const std::size_t udp_length = kUdpHeaderBytes + payload.size();
  // This replaces the old contents before the payload is copied, so the payload must not be a view
  // into the same vector. Three bytes of payload over IPv4 make 20 + 8 + 3 = 31 bytes.
  out.assign(ip_header + udp_length, 0);
  write_ip_header(source.ip, destination.ip, kProtocolUdp, out);
  std::uint8_t* udp = out.data() + ip_header;
  write16(udp, source.port);
  write16(udp + 2, destination.port);
  write16(udp + 4, static_cast<std::uint16_t>(udp_length));
  std::copy(payload.begin(), payload.end(), udp + kUdpHeaderBytes);
  // The checksum field is still zero here, and the ports, length and payload must already be in
  // place to be counted.
  std::uint16_t sum = checksum_fold(checksum_add(
      pseudo_header_sum(source.ip, destination.ip, kProtocolUdp, udp_length), {udp, udp_length}));
  if (sum == 0) sum = 0xFFFF;  // zero means "no checksum" on the wire
  write16(udp + 6, sum);
}

}  // namespace ovrim::engine::packet
