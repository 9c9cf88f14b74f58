#pragma once
// Builds the packets the engine's own endpoint sends through the tunnel (IPv4 ICMP echo, UDP over
// IPv4 and IPv6), with their checksums, and reads the answers back.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_text.hpp"

namespace ovrim::engine::wireguard {

// RFC 1071 checksum over `data`, starting from `initial` (a partial sum).
std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

std::vector<std::uint8_t> build_icmp_echo(const common::Ipv4Bytes& src,
                                          const common::Ipv4Bytes& dst, std::uint16_t id,
                                          std::uint16_t sequence,
                                          std::span<const std::uint8_t> payload,
                                          bool reply = false);

std::vector<std::uint8_t> build_udp4(const common::Ipv4Bytes& src, std::uint16_t src_port,
                                     const common::Ipv4Bytes& dst, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload);

struct IcmpEcho {
  common::Ipv4Bytes src{};
  common::Ipv4Bytes dst{};
  bool reply = false;
  std::uint16_t id = 0;
  std::uint16_t sequence = 0;
};

struct Udp4 {
  common::Ipv4Bytes src{};
  common::Ipv4Bytes dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> payload;  // inside the packet given
};

// An IPv4 UDP packet (no options, not fragmented) whose lengths and checksums hold, else nullopt.
std::optional<Udp4> parse_udp4(std::span<const std::uint8_t> packet);

// UDP over IPv6 (hop limit 64, no extension headers); the checksum, which IPv6 requires, is set.
std::vector<std::uint8_t> build_udp6(const common::Ipv6Bytes& src, std::uint16_t src_port,
                                     const common::Ipv6Bytes& dst, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload);

// A UDP packet of either family.
struct UdpPacket {
  common::IpAddress src;
  common::IpAddress dst;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> payload;  // inside the packet given
};

// UDP from `src` to `dst`, over the family of the two addresses (which must match).
std::vector<std::uint8_t> build_udp(const common::IpAddress& src, std::uint16_t src_port,
                                    const common::IpAddress& dst, std::uint16_t dst_port,
                                    std::span<const std::uint8_t> payload);

// A UDP packet over IPv4 (as `parse_udp4`) or IPv6 (no extension headers, a checksum that holds,
// the payload length matching the packet), else nullopt.
std::optional<UdpPacket> parse_udp(std::span<const std::uint8_t> packet);

// An IPv4 ICMP echo request or reply whose checksums hold, else nullopt.
std::optional<IcmpEcho> parse_icmp_echo(std::span<const std::uint8_t> packet);

}  // namespace ovrim::engine::wireguard
