#pragma once
// Refusals the engine writes into the TUN in the name of a flow's destination, so that a client
// learns at once that its flow will not be carried instead of waiting for its own time-outs: a
// TCP reset for a TCP segment (RFC 9293 3.10.7.1) and an ICMP or ICMPv6 "destination
// unreachable" for a UDP datagram (RFC 792 / RFC 1812 4.3.2.3, RFC 4443 3.1).

#include <cstdint>
#include <span>
#include <vector>

#include "engine/packet/flow_packet.hpp"

namespace ovrim::engine::packet {

// Room for an ICMP message: an IPv4 one stays within 576 bytes (RFC 1812 4.3.2.3), an ICMPv6
// one within the minimum IPv6 MTU of 1280 bytes (RFC 4443 2.4 (c)); the quoted packet is cut to
// fit.
inline constexpr std::size_t kIcmpv4MaxPacket = 576;
inline constexpr std::size_t kIcmpv6MaxPacket = 1280;

// Why a datagram is not carried.
enum class Unreachable : std::uint8_t {
  kPort,  // refused by a rule: port unreachable (IPv4 code 3, IPv6 code 4)
  kHost,  // no way out for it: host unreachable (IPv4 code 1), address unreachable (IPv6 code 3)
};

// The reset that answers the TCP segment `packet` (parsed as `parsed`), from its destination to
// its source; `out` is replaced. False (and `out` left empty) for a segment that is itself a
// reset, which is never answered.
bool build_tcp_reset(std::span<const std::uint8_t> packet, const FlowPacket& parsed,
                     std::vector<std::uint8_t>& out);

// The "destination unreachable" message that answers `packet` (parsed as `parsed`), from its
// destination address to its source, quoting the packet from its IP header on as far as the
// message's room allows; `out` is replaced.
void build_unreachable(std::span<const std::uint8_t> packet, const FlowPacket& parsed,
                       Unreachable why, std::vector<std::uint8_t>& out);

}  // namespace ovrim::engine::packet
