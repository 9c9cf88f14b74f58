/*
 * Builds and reads the byte buffer that configures one tunnel interface, its peer and the allowed
 * IPs. Writing starts from a zeroed block and places fields at fixed offsets, so whatever is not
 * written stays zero. Parsing walks the same offsets in the same order and checks the length
 * before it enters each part. The last-handshake helpers touch one field in place, without a full
 * parse. Numbers are little-endian except the endpoint's port, which is in network order.
 */
#include "platform/wireguard_nt/config_block.hpp"

#include <algorithm>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::wireguard_nt {

namespace {

// Offsets inside the interface, the peer and an allowed IP.
constexpr std::size_t kIfFlags = 0;
constexpr std::size_t kIfListenPort = 4;
constexpr std::size_t kIfPrivateKey = 6;
constexpr std::size_t kIfPeerCount = 72;
constexpr std::size_t kPeerFlags = 0;
constexpr std::size_t kPeerPublicKey = 8;
constexpr std::size_t kPeerKeepalive = 72;
constexpr std::size_t kPeerEndpoint = 76;
// Peer offsets count from the start of the peer, so this field lies at 80 + 120 = 200 in the whole
// buffer.
constexpr std::size_t kPeerLastHandshake = 120;
constexpr std::size_t kPeerAllowedCount = 128;
constexpr std::size_t kAllowedFamily = 16;
constexpr std::size_t kAllowedPrefix = 18;
// Inside the endpoint's socket address.
constexpr std::size_t kSockPort = 2;
constexpr std::size_t kSockV4Address = 4;
constexpr std::size_t kSockV6Address = 8;

// Values are stored byte by byte, which makes the result independent of the host's byte order and
// of alignment. The caller guarantees the room. A keepalive of 25 becomes 19 00.
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads n little-endian bytes, at most 8, without checking the length; callers do that first. The
// bytes 2d 00 00 00 give 45.
std::uint64_t get(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

std::uint16_t family_number(common::IpFamily family) {
  return family == common::IpFamily::kV4 ? net::kFamilyV4 : net::kFamilyV6;
}

void write_allowed_ip(std::span<std::uint8_t> b, std::size_t at, common::IpFamily family) {
  // The address stays all zero: the whole space of the family.
  put16(b, at + kAllowedFamily, family_number(family));
  b[at + kAllowedPrefix] = 0;
}

void write_endpoint(std::span<std::uint8_t> b, std::size_t at, const common::IpAddress& address,
                    std::uint16_t port) {
  put16(b, at, family_number(address.family));
  // put16 would store the low byte first; here port 51820 (0xca6c) has to become ca 6c.
  b[at + kSockPort] = static_cast<std::uint8_t>(port >> 8);  // network order
  b[at + kSockPort + 1] = static_cast<std::uint8_t>(port);
  const auto octets = address.octets();
  // An IPv6 socket address has four bytes of flow information after the port, so its address
  // starts four bytes later than an IPv4 one: at 84 instead of 80 in the buffer.
  const std::size_t where =
      address.family == common::IpFamily::kV4 ? kSockV4Address : kSockV6Address;
  std::copy(octets.begin(), octets.end(), b.begin() + static_cast<std::ptrdiff_t>(at + where));
}

// The caller must provide 4 readable bytes for IPv4 and 16 for IPv6. For another family the bytes
// are not touched.
std::optional<common::IpAddress> address_of(std::uint16_t family, const std::uint8_t* bytes) {
  if (family == net::kFamilyV4)
    return common::IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (family == net::kFamilyV6) {
    common::Ipv6Bytes v6{};
    std::copy(bytes, bytes + 16, v6.begin());
    return common::IpAddress::v6(v6);
  }
  return std::nullopt;
}

}  // namespace

ConfigBlock write_config_block(const TunnelPeer& peer) {
  ConfigBlock block;
  std::span<std::uint8_t> b(block.bytes);
  // 2 | 8 = 10. The listen-port flag is left out, so the zero at that offset is not offered as a
  // port.
  put32(b, kIfFlags, kInterfaceHasPrivateKey | kInterfaceReplacePeers);
  std::copy(peer.private_key.begin(), peer.private_key.end(), b.begin() + kIfPrivateKey);
  put32(b, kIfPeerCount, 1);

  const auto p = b.subspan(kPeerOffset, kPeerSize);
  // 1 | 4 | 8 | 32 = 45. The preshared-key flag is absent and that field stays zero.
  put32(
      p, kPeerFlags,
      kPeerHasPublicKey | kPeerHasPersistentKeepalive | kPeerHasEndpoint | kPeerReplaceAllowedIps);
  std::copy(peer.server_public_key.begin(), peer.server_public_key.end(),
            p.begin() + kPeerPublicKey);
  put16(p, kPeerKeepalive, kPersistentKeepaliveSeconds);
  write_endpoint(p, kPeerEndpoint, peer.endpoint, peer.endpoint_port);
  // Must match the number of entries written below, since a reader trusts this count to find them;
  // they fill 216 to 263, the end of the block.
  put32(p, kPeerAllowedCount, 2);

  write_allowed_ip(b, kAllowedIpOffset, common::IpFamily::kV4);
  write_allowed_ip(b, kAllowedIpOffset + kAllowedIpSize, common::IpFamily::kV6);
  return block;
}

std::optional<ParsedConfig> parse_config_block(std::span<const std::uint8_t> b) {
  if (b.size() < kInterfaceSize) return std::nullopt;
  ParsedConfig out;
  out.interface_flags = static_cast<std::uint32_t>(get(b, kIfFlags, 4));
  out.listen_port = static_cast<std::uint16_t>(get(b, kIfListenPort, 2));
  std::copy_n(b.begin() + kIfPrivateKey, 32, out.private_key.begin());
  out.peer_count = static_cast<std::uint32_t>(get(b, kIfPeerCount, 4));
  if (out.peer_count > 1) return std::nullopt;
  // Without a peer an 80-byte buffer is enough, and the peer fields keep their defaults.
  if (out.peer_count == 0) return out;
  if (b.size() < kPeerOffset + kPeerSize) return std::nullopt;
  const auto p = b.subspan(kPeerOffset, kPeerSize);
  out.peer_flags = static_cast<std::uint32_t>(get(p, kPeerFlags, 4));
  std::copy_n(p.begin() + kPeerPublicKey, 32, out.public_key.begin());
  out.persistent_keepalive = static_cast<std::uint16_t>(get(p, kPeerKeepalive, 2));
  const auto family = static_cast<std::uint16_t>(get(p, kPeerEndpoint, 2));
  // An unknown family takes the IPv6 offset, which still lies inside the peer; address_of then
  // yields no endpoint, and parsing goes on.
  const std::size_t where = family == net::kFamilyV4 ? kSockV4Address : kSockV6Address;
  out.endpoint = address_of(family, p.data() + kPeerEndpoint + where);
  out.endpoint_port = static_cast<std::uint16_t>((p[kPeerEndpoint + kSockPort] << 8) |
                                                 p[kPeerEndpoint + kSockPort + 1]);
  out.last_handshake = get(p, kPeerLastHandshake, 8);
  const auto count = get(p, kPeerAllowedCount, 4);
  // The size check above guarantees at least 216 bytes, so the subtraction cannot wrap. Comparing
  // counts also avoids multiplying an unchecked one. With 263 bytes, 47 / 24 = 1 entry fits, and
  // an announced count of 2 is refused.
  const auto available = (b.size() - kAllowedIpOffset) / kAllowedIpSize;
  if (count > available) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const auto a = b.subspan(kAllowedIpOffset + i * kAllowedIpSize, kAllowedIpSize);
    auto address = address_of(static_cast<std::uint16_t>(get(a, kAllowedFamily, 2)), a.data());
    if (!address) return std::nullopt;
    const std::uint8_t prefix = a[kAllowedPrefix];
    if (prefix > (address->family == common::IpFamily::kV4 ? 32 : 128)) return std::nullopt;
    out.allowed_ips.push_back({*address, prefix});
  }
  return out;
}

std::uint64_t last_handshake_of(std::span<const std::uint8_t> buffer) {
  // The size is tested first because get does not check its range. A peer without a handshake also
  // reads as 0.
  if (buffer.size() < kPeerOffset + kPeerSize || get(buffer, kIfPeerCount, 4) == 0) return 0;
  return get(buffer, kPeerOffset + kPeerLastHandshake, 8);
}

void set_last_handshake(std::span<std::uint8_t> buffer, std::uint64_t value) {
  // A buffer too short for a whole peer is left as it is. The peer count is not consulted.
  if (buffer.size() < kPeerOffset + kPeerSize) return;
  put64(buffer, kPeerOffset + kPeerLastHandshake, value);
}

}  // namespace ovrim::platform::wireguard_nt
