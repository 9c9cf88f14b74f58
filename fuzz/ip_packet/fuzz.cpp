// IP packets as the TUN delivers them, through both readers. A UDP packet the DNS path takes
// writes back (from its addresses and payload) to a packet that reads as the same datagram. A flow
// packet (TCP, UDP or an ICMP echo) keeps valid checksums valid when its addresses and ports (an
// echo's identifier never) are rewritten, keeps an IPv4 UDP checksum of zero ("none") at zero,
// and reads back with the new endpoints; rewriting it back restores the original bytes' meaning.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/packet/flow_packet.hpp"
#include "engine/packet/ip_packet.hpp"

namespace packet = ovrim::engine::packet;
using ovrim::engine::IpAddress;
using ovrim::engine::IpFamily;
using ovrim::engine::Network;
using ovrim::engine::SocketAddress;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "ip packet: %s\n", what);
  std::abort();
}

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void check_udp(std::span<const std::uint8_t> bytes) {
  const auto parsed = packet::parse_udp_packet(bytes);
  if (!parsed.datagram) return;
  const auto& d = *parsed.datagram;
  if (d.payload.data() < bytes.data() ||
      d.payload.data() + d.payload.size() > bytes.data() + bytes.size()) {
    broken("payload outside the packet");
  }
  if (d.source.ip.family != d.destination.ip.family) broken("mixed families");
  std::vector<std::uint8_t> written;
  packet::build_udp_packet(d.source, d.destination, d.payload, written);
  if (written.size() != packet::udp_overhead(d.source.ip.family) + d.payload.size()) {
    broken("written packet of another size");
  }
  const auto again = packet::parse_udp_packet(written);
  if (!again.datagram) broken("written packet refused");
  if (!(again.datagram->source == d.source) || !(again.datagram->destination == d.destination) ||
      !std::equal(d.payload.begin(), d.payload.end(), again.datagram->payload.begin(),
                  again.datagram->payload.end())) {
    broken("written packet reads as another datagram");
  }
}

// The transport checksum of a parsed flow packet adds up (over the pseudo-header, which ICMP
// for IPv4 has none of).
bool transport_sum_ok(std::span<const std::uint8_t> bytes, const packet::FlowPacket& p,
                      std::size_t transport_length) {
  const bool v4 = p.source.ip.family == IpFamily::kV4;
  const auto segment = bytes.subspan(p.transport_offset, transport_length);
  if (p.network == Network::kIcmp && v4) {
    return packet::checksum_fold(packet::checksum_add(0, segment)) == 0;
  }
  const std::uint8_t protocol = p.network == Network::kTcp   ? packet::kProtocolTcp
                                : p.network == Network::kUdp ? packet::kProtocolUdp
                                                             : packet::kProtocolIcmpV6;
  return packet::checksum_fold(packet::checksum_add(
             packet::pseudo_header_sum(p.source.ip, p.destination.ip, protocol, transport_length),
             segment)) == 0;
}

// Where the transport checksum sits in the header.
std::size_t checksum_offset(Network network) {
  switch (network) {
    case Network::kTcp:
      return 16;
    case Network::kUdp:
      return 6;
    default:
      return 2;  // ICMP and ICMPv6
  }
}

std::size_t transport_length(std::span<const std::uint8_t> bytes, const packet::FlowPacket& p) {
  if (p.source.ip.family == IpFamily::kV4) return read16(bytes, 2) - p.transport_offset;
  return read16(bytes, 4);
}

// Endpoints the input chooses: each address byte and port changed by an amount of its own. An
// echo's identifier stands for both ports and is never rewritten, so it stays.
SocketAddress moved(const SocketAddress& a, std::uint8_t by, Network network) {
  SocketAddress out = a;
  for (auto& b : out.ip.bytes) b = static_cast<std::uint8_t>(b + by * 7 + 1);
  if (out.ip.family == IpFamily::kV4) std::fill(out.ip.bytes.begin() + 4, out.ip.bytes.end(), 0);
  if (network != Network::kIcmp) out.port = static_cast<std::uint16_t>(a.port * 31 + by);
  return out;
}

void check_flow(std::span<const std::uint8_t> bytes) {
  const auto parsed = packet::parse_flow_packet(bytes);
  if (!parsed) return;
  const bool v4 = parsed->source.ip.family == IpFamily::kV4;
  const std::size_t length = transport_length(bytes, *parsed);
  if (parsed->transport_offset + length > bytes.size()) broken("transport outside the packet");
  const std::size_t checksum_at = parsed->transport_offset + checksum_offset(parsed->network);
  const bool udp_none = parsed->network == Network::kUdp && read16(bytes, checksum_at) == 0;
  const bool sum_ok = !udp_none && transport_sum_ok(bytes, *parsed, length);
  const bool header_ok = v4 && packet::checksum_fold(packet::checksum_add(
                                   0, bytes.first(parsed->transport_offset))) == 0;

  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const std::uint8_t by = bytes.back();
  const SocketAddress source = moved(parsed->source, by, parsed->network);
  const SocketAddress destination =
      moved(parsed->destination, static_cast<std::uint8_t>(by + 1), parsed->network);
  packet::rewrite_flow(copy, *parsed, source, destination);

  const auto again = packet::parse_flow_packet(copy);
  if (!again) broken("rewritten packet refused");
  if (!(again->source == source) || !(again->destination == destination)) {
    broken("rewritten packet names other endpoints");
  }
  if (again->network != parsed->network || again->tcp_flags != parsed->tcp_flags ||
      again->echo_request != parsed->echo_request ||
      again->payload.size() != parsed->payload.size()) {
    broken("rewritten packet changed more than its endpoints");
  }
  if (udp_none && read16(copy, checksum_at) != 0) broken("a UDP checksum of none was filled in");
  if (sum_ok && !transport_sum_ok(copy, *again, length)) broken("valid checksum made invalid");
  if (header_ok && packet::checksum_fold(packet::checksum_add(
                       0, std::span(copy).first(again->transport_offset))) != 0) {
    broken("valid IPv4 header checksum made invalid");
  }

  packet::rewrite_flow(copy, *again, parsed->source, parsed->destination);
  const auto back = packet::parse_flow_packet(copy);
  if (!back || !(back->source == parsed->source) || !(back->destination == parsed->destination)) {
    broken("rewriting back does not restore the endpoints");
  }
  if (sum_ok && !transport_sum_ok(copy, *back, length)) broken("checksum broken by rewriting back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_udp(bytes);
  check_flow(bytes);
  return 0;
}
