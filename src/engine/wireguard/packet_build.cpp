/*
 * Builds and parses raw IP packets in memory: ICMP echo over IPv4, and UDP over IPv4 and IPv6.
 * Builders allocate the whole packet zeroed, write fields in big-endian order and compute each
 * checksum once the bytes it covers are in place. Parsers take only IPv4 without options and IPv6
 * without extension headers, check sizes before reading at fixed offsets, and return nullopt for
 * anything else. A parsed UDP payload is a view into the input packet, so that buffer must outlive
 * it.
 */
#include "engine/wireguard/packet_build.hpp"

#include <cstring>

namespace ovrim::engine::wireguard {

namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoUdp = 17;

std::vector<std::uint8_t> ipv4_header(const common::Ipv4Bytes& src, const common::Ipv4Bytes& dst,
                                      std::uint8_t protocol, std::size_t payload_size) {
  // The zero fill is needed: the checksum field must be zero while it is summed, and the
  // identification and fragment offset stay zero.
  std::vector<std::uint8_t> p(20 + payload_size, 0);
  const auto total = static_cast<std::uint16_t>(p.size());
  // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = protocol;
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  // Covers the header alone, so the payload can be written afterwards.
  const std::uint16_t sum = internet_checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

}  // namespace

// Sums big-endian 16-bit words in ones' complement and inverts the result. Data that already
// contains its correct checksum gives 0, which is how the parsers verify.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  // An odd last byte is the high half of a word padded with zero: 0xab counts as 0xab00.
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Folding has to loop because adding the carry can carry again: 0x1ffff becomes 0x10000, then 1,
  // and the result is 0xfffe.
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> build_icmp_echo(const common::Ipv4Bytes& src,
                                          const common::Ipv4Bytes& dst, std::uint16_t id,
                                          std::uint16_t sequence,
                                          std::span<const std::uint8_t> payload, bool reply) {
  auto p = ipv4_header(src, dst, kProtoIcmp, 8 + payload.size());
  std::uint8_t* icmp = p.data() + 20;
  // Type 0 is an echo reply and 8 a request; the code byte after it stays zero for both.
  icmp[0] = reply ? 0 : 8;
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
  icmp[7] = static_cast<std::uint8_t>(sequence);
  // An empty span may hold a null pointer, which memcpy should not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(icmp + 8, payload.data(), payload.size());
  // Covers the ICMP header and payload only; unlike UDP, there is no pseudo-header for IPv4.
  const std::uint16_t sum = internet_checksum(std::span(p).subspan(20));
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  return p;
}

namespace {

// The UDP checksum's pseudo-header sum: addresses, protocol and UDP length.
std::uint32_t udp4_pseudo_sum(const std::uint8_t* src, const std::uint8_t* dst,
                              std::uint16_t length) {
  // The sum is left unfolded for internet_checksum to finish; six small terms cannot overflow 32
  // bits.
  std::uint32_t pseudo = kProtoUdp + length;
  for (int i = 0; i < 4; i += 2) {
    // Address bytes 1, 2, 3, 4 add 0x0102 and 0x0304, together 0x0406.
    pseudo += (std::uint32_t{src[i]} << 8) | src[i + 1];
    pseudo += (std::uint32_t{dst[i]} << 8) | dst[i + 1];
  }
  return pseudo;
}

// Fills the UDP header and payload at the start of `udp` (sized for both) and its checksum over
// the datagram and the pseudo-header sum; a zero checksum is sent as 0xffff.
void write_udp(std::span<std::uint8_t> udp, std::uint16_t src_port, std::uint16_t dst_port,
               std::span<const std::uint8_t> payload, std::uint32_t pseudo_sum) {
  // The UDP length counts its own 8-byte header, so 5 payload bytes give 13.
  const auto length = static_cast<std::uint16_t>(8 + payload.size());
  udp[0] = static_cast<std::uint8_t>(src_port >> 8);
  udp[1] = static_cast<std::uint8_t>(src_port);
  udp[2] = static_cast<std::uint8_t>(dst_port >> 8);
  udp[3] = static_cast<std::uint8_t>(dst_port);
  udp[4] = static_cast<std::uint8_t>(length >> 8);
  udp[5] = static_cast<std::uint8_t>(length);
  if (!payload.empty()) std::memcpy(udp.data() + 8, payload.data(), payload.size());
  // Bytes 6 and 7 must still be zero here, as the sum runs over them.
  std::uint16_t sum = internet_checksum(udp.first(length), pseudo_sum);
  // A zero field would mean that no checksum was sent. In ones' complement 0xffff is also zero, so
  // the receiver's check still works.
  if (sum == 0) sum = 0xffff;
  udp[6] = static_cast<std::uint8_t>(sum >> 8);
  udp[7] = static_cast<std::uint8_t>(sum);
}

}  // namespace

std::vector<std::uint8_t> build_udp4(const common::Ipv4Bytes& src, std::uint16_t src_port,
                                     const common::Ipv4Bytes& dst, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload) {
  auto p = ipv4_header(src, dst, kProtoUdp, 8 + payload.size());
  const auto length = static_cast<std::uint16_t>(8 + payload.size());
  write_udp(std::span(p).subspan(20), src_port, dst_port, payload,
            udp4_pseudo_sum(src.data(), dst.data(), length));
  return p;
}

std::optional<Udp4> parse_udp4(std::span<const std::uint8_t> p) {
  // 28 is the 20-byte IP header plus the 8-byte UDP header, so the fixed offsets below are in
  // range. Requiring 0x45 rules out options, which would move the UDP header.
  if (p.size() < 28 || p[0] != 0x45 || p[9] != kProtoUdp) return std::nullopt;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  // The mask 0x3f catches the more-fragments bit and the upper offset bits but lets don't-fragment
  // (0x40) through; p[7] holds the rest of the offset.
  if (total != p.size() || (p[6] & 0x3f) != 0 || p[7] != 0) return std::nullopt;  // fragments
  if (internet_checksum(p.first(20)) != 0) return std::nullopt;
  const auto length = static_cast<std::uint16_t>((p[24] << 8) | p[25]);
  // The UDP datagram must fill the packet exactly: a total of 33 needs a length of 13.
  if (length < 8 || length != total - 20) return std::nullopt;
  // Over IPv4 a zero field means the sender computed no checksum, so there is nothing to verify.
  const bool has_checksum = p[26] != 0 || p[27] != 0;
  if (has_checksum &&
      internet_checksum(p.subspan(20), udp4_pseudo_sum(p.data() + 12, p.data() + 16, length)) != 0)
    return std::nullopt;
  Udp4 u;
  std::memcpy(u.src.data(), p.data() + 12, 4);
  std::memcpy(u.dst.data(), p.data() + 16, 4);
  u.src_port = static_cast<std::uint16_t>((p[20] << 8) | p[21]);
  u.dst_port = static_cast<std::uint16_t>((p[22] << 8) | p[23]);
  u.payload = p.subspan(28);
  return u;
}

namespace {

// The IPv6 pseudo-header sum: addresses, upper-layer length and next header.
std::uint32_t udp6_pseudo_sum(const std::uint8_t* src, const std::uint8_t* dst,
                              std::uint32_t length) {
  // The length is a 32-bit field in this pseudo-header, so it is added as two 16-bit words.
  std::uint32_t pseudo = kProtoUdp + (length >> 16) + (length & 0xffff);
  for (int i = 0; i < 16; i += 2) {
    pseudo += (std::uint32_t{src[i]} << 8) | src[i + 1];
    pseudo += (std::uint32_t{dst[i]} << 8) | dst[i + 1];
  }
  return pseudo;
}

// Takes the first 4 bytes whatever the family, so the caller has to choose by family first.
common::Ipv4Bytes v4_of(const common::IpAddress& a) {
  common::Ipv4Bytes b{};
  std::memcpy(b.data(), a.bytes.data(), 4);
  return b;
}

common::Ipv6Bytes v6_of(const common::IpAddress& a) {
  common::Ipv6Bytes b{};
  std::memcpy(b.data(), a.bytes.data(), 16);
  return b;
}

}  // namespace

std::vector<std::uint8_t> build_udp6(const common::Ipv6Bytes& src, std::uint16_t src_port,
                                     const common::Ipv6Bytes& dst, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint16_t>(8 + payload.size());
  // The IPv6 length field leaves out the 40-byte header: 5 payload bytes give a length of 13 and a
  // packet of 53 bytes.
  std::vector<std::uint8_t> p(40 + length, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(length >> 8);
  p[5] = static_cast<std::uint8_t>(length);
  p[6] = kProtoUdp;
  p[7] = 64;
  std::memcpy(p.data() + 8, src.data(), 16);
  std::memcpy(p.data() + 24, dst.data(), 16);
  // IPv6 has no header checksum, so the UDP one is the only one to fill.
  write_udp(std::span(p).subspan(40), src_port, dst_port, payload,
            udp6_pseudo_sum(src.data(), dst.data(), length));
  return p;
}

std::vector<std::uint8_t> build_udp(const common::IpAddress& src, std::uint16_t src_port,
                                    const common::IpAddress& dst, std::uint16_t dst_port,
                                    std::span<const std::uint8_t> payload) {
  // Only the family of src is looked at; dst must be of the same family, or its bytes are read at
  // the wrong width.
  if (src.family == common::IpFamily::kV6) {
    return build_udp6(v6_of(src), src_port, v6_of(dst), dst_port, payload);
  }
  return build_udp4(v4_of(src), src_port, v4_of(dst), dst_port, payload);
}

std::optional<UdpPacket> parse_udp(std::span<const std::uint8_t> p) {
  // The high nibble is the IP version. Everything but version 4, an empty packet included, goes on
  // to the IPv6 checks, where the size test turns away short input.
  if (!p.empty() && (p[0] >> 4) == 4) {
    const auto u = parse_udp4(p);
    if (!u) return std::nullopt;
    return UdpPacket{common::IpAddress::v4(u->src), common::IpAddress::v4(u->dst), u->src_port,
                     u->dst_port, u->payload};
  }
  // 48 is the 40-byte IPv6 header plus 8 for UDP. UDP must be the first next header, so packets
  // with extension headers are refused.
  if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != kProtoUdp) return std::nullopt;
  const std::size_t payload_length = (std::size_t{p[4]} << 8) | p[5];
  // The size check above keeps this subtraction from wrapping.
  if (payload_length != p.size() - 40) return std::nullopt;
  const auto length = static_cast<std::uint16_t>((p[44] << 8) | p[45]);
  if (length < 8 || length != payload_length) return std::nullopt;
  // IPv6 has no checksum-less UDP.
  if (p[46] == 0 && p[47] == 0) return std::nullopt;
  // The addresses at bytes 8 and 24 enter the sum, so a changed address fails here even though the
  // IPv6 header has no checksum.
  if (internet_checksum(p.subspan(40), udp6_pseudo_sum(p.data() + 8, p.data() + 24, length)) != 0)
    return std::nullopt;
  UdpPacket u;
  common::Ipv6Bytes a{};
  std::memcpy(a.data(), p.data() + 8, 16);
  u.src = common::IpAddress::v6(a);
  std::memcpy(a.data(), p.data() + 24, 16);
  u.dst = common::IpAddress::v6(a);
  u.src_port = static_cast<std::uint16_t>((p[40] << 8) | p[41]);
  u.dst_port = static_cast<std::uint16_t>((p[42] << 8) | p[43]);
  u.payload = p.subspan(48);
  return u;
}

std::optional<IcmpEcho> parse_icmp_echo(std::span<const std::uint8_t> p) {
  if (p.size() < 28 || p[0] != 0x45 || p[9] != kProtoIcmp) return std::nullopt;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  if (total != p.size()) return std::nullopt;
  // Both sums include their stored checksum fields, so each must come out as 0.
  if (internet_checksum(p.first(20)) != 0 || internet_checksum(p.subspan(20)) != 0)
    return std::nullopt;
  const std::uint8_t type = p[20];
  // Other ICMP types are refused because their bytes 4 to 7 need not hold an id and sequence.
  if (type != 0 && type != 8) return std::nullopt;
  IcmpEcho e;
  std::memcpy(e.src.data(), p.data() + 12, 4);
  std::memcpy(e.dst.data(), p.data() + 16, 4);
  e.reply = type == 0;
  e.id = static_cast<std::uint16_t>((p[24] << 8) | p[25]);
  e.sequence = static_cast<std::uint16_t>((p[26] << 8) | p[27]);
  return e;
}

}  // namespace ovrim::engine::wireguard
