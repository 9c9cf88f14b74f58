#pragma once
// TCP and UDP packets of any flow, and ICMP echo requests and replies, as the TUN carries them:
// where they come from and go, and rewriting those addresses in place (address translation) with
// the IPv4 header checksum and the TCP, UDP or ICMPv6 checksum adjusted to the change (RFC 1624),
// so a packet of any size costs the same. An echo's identifier stands for the port at both ends
// and never changes.
//
// Reading takes IPv4 without fragmentation (options are skipped) and IPv6 without extension
// headers. It does not check the transport checksum: a rewritten packet keeps a wrong checksum
// wrong, and the receiving stack refuses it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/ip_prefix.hpp"
#include "engine/core/socket_address.hpp"

namespace ovrim::engine::packet {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolIcmpV6 = 58;

// TCP header flags.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct FlowPacket {
  Network network = Network::kTcp;
  SocketAddress source;
  SocketAddress destination;
  std::size_t transport_offset = 0;  // where the TCP, UDP or ICMP header starts
  std::uint8_t tcp_flags = 0;
  bool echo_request = false;              // an ICMP echo request (else a reply)
  std::span<const std::uint8_t> payload;  // the UDP payload, the TCP segment's or the echo's data

  // A TCP segment that opens a connection (SYN without ACK).
  bool opens() const {
    return network == Network::kTcp && (tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
  }
  bool ends() const { return network == Network::kTcp && (tcp_flags & (kTcpFin | kTcpRst)) != 0; }
};

// The flow packet, or nullopt for anything else (other protocols, other ICMP messages, fragments,
// extension headers, lengths that disagree with the bytes).
std::optional<FlowPacket> parse_flow_packet(std::span<const std::uint8_t> packet);

// Replaces the packet's source and destination (addresses of the packet's own family) and
// adjusts its checksums. `parsed` describes `packet`; it is stale afterwards.
void rewrite_flow(std::span<std::uint8_t> packet, const FlowPacket& parsed,
                  const SocketAddress& source, const SocketAddress& destination);

// The same when only the source or only the destination changes.
inline void rewrite_source(std::span<std::uint8_t> packet, const FlowPacket& parsed,
                           const SocketAddress& source) {
  rewrite_flow(packet, parsed, source, parsed.destination);
}
inline void rewrite_destination(std::span<std::uint8_t> packet, const FlowPacket& parsed,
                                const SocketAddress& destination) {
  rewrite_flow(packet, parsed, parsed.source, destination);
}

}  // namespace ovrim::engine::packet
