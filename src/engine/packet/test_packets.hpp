#pragma once
// TCP segments and ICMP echoes for tests, built by hand with correct checksums (the
// pseudo-header's included).

#include <algorithm>
#include <vector>

#include "engine/packet/flow_packet.hpp"
#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine::packet::test {

inline void put16(std::uint8_t* at, std::size_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// An IPv4 or IPv6 header (by the addresses' family) for `transport_bytes` of the protocol, the
// transport part zeroed after it.
inline std::vector<std::uint8_t> ip_packet(const IpAddress& from, const IpAddress& to,
                                           std::uint8_t protocol, std::size_t transport_bytes) {
  const bool v4 = from.family == IpFamily::kV4;
  const std::size_t ip = v4 ? kIpv4HeaderBytes : kIpv6HeaderBytes;
  std::vector<std::uint8_t> p(ip + transport_bytes, 0);
  if (v4) {
    p[0] = 0x45;
    put16(&p[2], p.size());
    p[8] = 64;
    p[9] = protocol;
    std::copy_n(from.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(to.bytes.begin(), 4, p.begin() + 16);
    put16(&p[10], checksum_fold(checksum_add(0, {p.data(), ip})));
  } else {
    p[0] = 0x60;
    put16(&p[4], transport_bytes);
    p[6] = protocol;
    p[7] = 64;
    std::copy_n(from.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(to.bytes.begin(), 16, p.begin() + 24);
  }
  return p;
}

// The sum of a pseudo-header (RFC 9293 3.1, RFC 8200 8.1).
inline std::uint32_t pseudo_header_sum(const IpAddress& from, const IpAddress& to,
                                       std::uint8_t protocol, std::size_t transport_bytes) {
  return checksum_add(checksum_add(0, from.octets()), to.octets()) + protocol +
         static_cast<std::uint32_t>(transport_bytes);
}

inline std::vector<std::uint8_t> tcp_segment(const SocketAddress& from, const SocketAddress& to,
                                             std::uint8_t flags, std::size_t data_bytes = 0) {
  const std::size_t segment = 20 + data_bytes;
  auto p = ip_packet(from.ip, to.ip, kProtocolTcp, segment);
  std::uint8_t* t = p.data() + (p.size() - segment);
  put16(t, from.port);
  put16(t + 2, to.port);
  t[12] = 5 << 4;
  t[13] = flags;
  for (std::size_t i = 0; i < data_bytes; ++i) t[20 + i] = static_cast<std::uint8_t>(i * 7);
  const auto sum = pseudo_header_sum(from.ip, to.ip, kProtocolTcp, segment);
  put16(t + 16, checksum_fold(checksum_add(sum, {t, segment})));
  return p;
}

// An ICMP echo request or reply (ICMPv6 for IPv6 addresses) with `data_bytes` of data.
inline std::vector<std::uint8_t> icmp_echo(const IpAddress& from, const IpAddress& to,
                                           std::uint16_t identifier, bool request,
                                           std::size_t data_bytes = 0) {
  const bool v4 = from.family == IpFamily::kV4;
  const std::size_t message = 8 + data_bytes;
  const std::uint8_t protocol = v4 ? kProtocolIcmp : kProtocolIcmpV6;
  auto p = ip_packet(from, to, protocol, message);
  std::uint8_t* m = p.data() + (p.size() - message);
  m[0] = v4 ? (request ? 8 : 0) : (request ? 128 : 129);
  put16(m + 4, identifier);
  put16(m + 6, 1);  // sequence number
  for (std::size_t i = 0; i < data_bytes; ++i) m[8 + i] = static_cast<std::uint8_t>(i * 11);
  // Only ICMPv6 covers a pseudo-header.
  const std::uint32_t sum = v4 ? 0 : pseudo_header_sum(from, to, protocol, message);
  put16(m + 2, checksum_fold(checksum_add(sum, {m, message})));
  return p;
}

}  // namespace ovrim::engine::packet::test
