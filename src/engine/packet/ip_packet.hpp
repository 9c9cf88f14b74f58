#pragma once
// IPv4 and IPv6 packets carrying UDP, as read from and written to a TUN device: strict reading
// that tells why a packet is refused, and writing with correct header and UDP checksums (the
// IPv6 pseudo-header included).
//
// Reading refuses what the DNS path never needs and must not half-understand: fragments, IPv4
// options, IPv6 extension headers, lengths that disagree with the bytes, and checksums that do not
// add up (an IPv4 UDP checksum of zero means "none" and is accepted; in IPv6 it is refused).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/ip_prefix.hpp"
#include "engine/core/socket_address.hpp"

namespace ovrim::engine::packet {

inline constexpr std::size_t kIpv4HeaderBytes = 20;
inline constexpr std::size_t kIpv6HeaderBytes = 40;
inline constexpr std::size_t kUdpHeaderBytes = 8;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Why a packet was not taken. The names are the counters' keys.
enum class Drop : std::uint8_t {
  kTruncated,      // shorter than its headers
  kBadLength,      // a length field that disagrees with the bytes
  kBadChecksum,    // an IPv4 header or UDP checksum that does not add up
  kFragment,       // a fragment (IPv4 offset or more-fragments flag, IPv6 fragment header)
  kIpOptions,      // IPv4 options or IPv6 extension headers
  kVersion,        // neither IPv4 nor IPv6
  kNotUdp,         // another protocol, where the path carries no flows
  kNotHijacked,    // UDP the router does not send to the DNS router
  kNotDnsQuery,    // UDP to DNS that is no DNS query
  kQuestionCount,  // a DNS query with other than one question
  kBusy,           // too many queries waiting for their answers
  kTooLarge,       // an answer that cannot fit even truncated
  kSendFailed,     // the device refused the answer
};
inline constexpr std::size_t kDropKinds = 13;
std::string_view drop_name(Drop d);

struct UdpDatagram {
  SocketAddress source;
  SocketAddress destination;
  std::span<const std::uint8_t> payload;
};

struct ParsedPacket {
  std::optional<UdpDatagram> datagram;  // set when the packet was taken
  Drop drop = Drop::kTruncated;         // why not, otherwise
};

ParsedPacket parse_udp_packet(std::span<const std::uint8_t> packet);

// Writes an IPv4 or IPv6 packet (by the addresses' family, which must agree) carrying one UDP
// datagram; `out` is replaced.
void build_udp_packet(const SocketAddress& source, const SocketAddress& destination,
                      std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// The IP and UDP header bytes in front of a payload of this family.
inline std::size_t udp_overhead(IpFamily family) {
  return (family == IpFamily::kV4 ? kIpv4HeaderBytes : kIpv6HeaderBytes) + kUdpHeaderBytes;
}

// The ones'-complement sum of RFC 1071 over `bytes`, continuing from `sum` (not yet folded).
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_fold(std::uint32_t sum);

// The hop limit (IPv4 TTL) of the packets the engine writes.
inline constexpr std::uint8_t kDefaultHopLimit = 64;

// The sum over the pseudo-header of RFC 768 / RFC 8200 8.1 for `length` bytes of `protocol`.
std::uint32_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                std::size_t length);
// Writes the IPv4 or IPv6 header (by the addresses' family, which must agree) of the packet that
// fills `out` exactly, zeroed beforehand; returns the header's length.
std::size_t write_ip_header(const IpAddress& source, const IpAddress& destination,
                            std::uint8_t protocol, std::span<std::uint8_t> out);

}  // namespace ovrim::engine::packet
