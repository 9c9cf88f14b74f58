/*
 * Builds the armed set and the tunnel permits as plain descriptions, without touching an engine.
 * Small helpers produce the condition lists, and the builders pair them with layers, weights and
 * consecutive key numbers. Blocks have the lowest weight, so a matching permit in the same
 * sublayer is decided first. The armed lists are built once and handed out as views, with fixed
 * keys that allow later deletion, while tunnel permits are built anew for each call.
 */
#include "connection/protection/protection_filters.hpp"

#include <array>
#include <string>

namespace ovrim::connection {
namespace {

using platform::ConditionValue;
using platform::FilterAction;
using platform::FilterCondition;
using platform::FilterDescription;
using platform::MatchType;
using platform::V4AddressMask;
using platform::V6AddressPrefix;
namespace wfp = platform::wfp;

// The protocol numbers are typed as one byte because the type of a condition value is part of it;
// a wider integer would make a different value.
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpV6 = 58;

// DHCPv4 servers and relays may sit at these remote ranges (host byte order).
constexpr std::array<V4AddressMask, 6> kDhcpV4Ranges = {{
    {0xFFFFFFFF, 0xFFFFFFFF},  // 255.255.255.255/32
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
    {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
    {0x64400000, 0xFFC00000},  // 100.64.0.0/10
}};

// The bytes not written out are zero. The link-local entry compares just its first 10 bits, while
// the two multicast groups must match in all 128.
constexpr std::array<V6AddressPrefix, 3> kDhcpV6Prefixes = {{
    {{0xfe, 0x80}, 10},                                             // fe80::/10
    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 128},  // ff02::1:2
    {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}, 128},  // ff05::1:3
}};

// Router solicitation and advertisement, neighbour solicitation and advertisement.
constexpr std::array<std::uint16_t, 4> kNeighbourDiscoveryTypes = {133, 134, 135, 136};

FilterDescription filter(std::uint8_t number, const common::Uuid& layer, std::uint8_t weight,
                         FilterAction action, std::vector<FilterCondition> conditions) {
  return {protection_key(number),       layer,  kProtectionSublayerKey,
          std::string(kProtectionName), weight, action,
          std::move(conditions)};
}

std::vector<FilterCondition> dhcp_v4(const V4AddressMask& range) {
  return {field_equals(wfp::kConditionIpProtocol, kUdp),
          field_equals(wfp::kConditionIpLocalPort, std::uint16_t{68}),
          field_equals(wfp::kConditionIpRemotePort, std::uint16_t{67}),
          field_equals(wfp::kConditionIpRemoteAddress, range)};
}

// The DHCPv6 client listens on 546 and servers and relays on 547, again with the client as the
// local end in both directions.
std::vector<FilterCondition> dhcp_v6(const V6AddressPrefix& prefix) {
  return {field_equals(wfp::kConditionIpProtocol, kUdp),
          field_equals(wfp::kConditionIpLocalPort, std::uint16_t{546}),
          field_equals(wfp::kConditionIpRemotePort, std::uint16_t{547}),
          field_equals(wfp::kConditionIpRemoteAddress, prefix)};
}

// These messages have code 0, so another code under the same type stays blocked.
std::vector<FilterCondition> neighbour_discovery(std::uint16_t type) {
  return {field_equals(wfp::kConditionIpProtocol, kIcmpV6),
          field_equals(wfp::kConditionIcmpType, type),
          field_equals(wfp::kConditionIcmpCode, std::uint16_t{0})};
}

std::vector<FilterDescription> make_block_filters() {
  // The condition holds when the loopback flag is absent, so local traffic between processes
  // doesn't match the block at all and needs no permit.
  const FilterCondition not_loopback{wfp::kConditionFlags, MatchType::kFlagsNoneSet,
                                     wfp::kConditionFlagIsLoopback};
  // The order fixes the keys: index 0 becomes 0x01, the marker filter, and index 3 becomes 0x04.
  // Reordering the layers would move existing keys to other layers.
  const std::array<common::Uuid, 4> layers = {
      wfp::kLayerOutboundTransportV4, wfp::kLayerInboundTransportV4, wfp::kLayerOutboundTransportV6,
      wfp::kLayerInboundTransportV6};
  std::vector<FilterDescription> out;
  for (std::uint8_t i = 0; i < layers.size(); ++i) {
    out.push_back(filter(static_cast<std::uint8_t>(0x01 + i), layers[i], kBlockWeight,
                         FilterAction::kBlock, {not_loopback}));
  }
  return out;
}

// The IPv6 permits of one direction: DHCPv6 at first_number.., ICMPv6 right after them.
void add_v6_permits(std::vector<FilterDescription>& out, std::uint8_t first_number,
                    const common::Uuid& layer) {
  // Three prefixes and four message types use seven numbers. From 0x30 the prefixes take 0x30 to
  // 0x32 and the types 0x33 to 0x36; from 0x38 the last is 0x3E.
  std::uint8_t number = first_number;
  for (const auto& prefix : kDhcpV6Prefixes) {
    out.push_back(
        filter(number++, layer, kLocalPermitWeight, FilterAction::kPermit, dhcp_v6(prefix)));
  }
  for (std::uint16_t type : kNeighbourDiscoveryTypes) {
    out.push_back(filter(number++, layer, kLocalPermitWeight, FilterAction::kPermit,
                         neighbour_discovery(type)));
  }
}

std::vector<FilterDescription> make_local_permits() {
  std::vector<FilterDescription> out;
  // The starts lie eight apart and six ranges are used, giving 0x20 to 0x25 and 0x28 to 0x2D. More
  // than eight ranges would run into the keys of the next group.
  const std::array<std::pair<std::uint8_t, common::Uuid>, 2> v4 = {
      {{0x20, wfp::kLayerOutboundTransportV4}, {0x28, wfp::kLayerInboundTransportV4}}};
  for (const auto& [first, layer] : v4) {
    std::uint8_t number = first;
    for (const auto& range : kDhcpV4Ranges) {
      out.push_back(
          filter(number++, layer, kLocalPermitWeight, FilterAction::kPermit, dhcp_v4(range)));
    }
  }
  add_v6_permits(out, 0x30, wfp::kLayerOutboundTransportV6);
  add_v6_permits(out, 0x38, wfp::kLayerInboundTransportV6);
  return out;
}

}  // namespace

platform::SublayerDescription protection_sublayer() {
  return {kProtectionSublayerKey, std::string(kProtectionName), kProtectionSublayerWeight};
}

std::span<const FilterDescription> protection_block_filters() {
  // The list is built on the first call and lives until the program ends, so the returned span
  // stays valid and the keys and order don't change between calls.
  static const std::vector<FilterDescription> filters = make_block_filters();
  return filters;
}

std::span<const FilterDescription> local_permit_filters() {
  static const std::vector<FilterDescription> filters = make_local_permits();
  return filters;
}

std::vector<FilterDescription> tunnel_permit_filters(std::uint64_t tunnel_luid) {
  std::vector<FilterDescription> out;
  for (const auto& layer : {wfp::kLayerOutboundTransportV4, wfp::kLayerInboundTransportV4,
                            wfp::kLayerOutboundTransportV6, wfp::kLayerInboundTransportV6}) {
    // A new key for each permit keeps two sets for the same adapter from clashing in the engine.
    // Such permits can't be found again by a fixed key, so their removal rests on the session that
    // added them.
    out.push_back({common::new_uuid_v4(),
                   layer,
                   kProtectionSublayerKey,
                   std::string(kProtectionName),
                   kTunnelPermitWeight,
                   FilterAction::kPermit,
                   {field_equals(wfp::kConditionIpLocalInterface, tunnel_luid)}});
  }
  return out;
}

}  // namespace ovrim::connection
