#pragma once
// The filters of session protection as data: the one sublayer, the armed set (blocks of all
// traffic that is not loopback, and permits for the local traffic a machine needs to keep its
// addresses) and the tunnel permits of a running connection. Both filtering engines install
// exactly these descriptions.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/filtering.hpp"

namespace ovrim::connection {

inline constexpr std::string_view kProtectionName = "Ovrim VPN session protection";

// {020ADE84-7B9A-4D4A-ABA2-22DA072D00xx}: the sublayer is xx = 00, the armed filters are numbered.
constexpr common::Uuid protection_key(std::uint8_t number) {
  return platform::make_guid(0x020ADE84, 0x7B9A, 0x4D4A,
                             {0xAB, 0xA2, 0x22, 0xDA, 0x07, 0x2D, 0x00, number});
}

inline constexpr common::Uuid kProtectionSublayerKey = protection_key(0x00);
inline constexpr std::uint16_t kProtectionSublayerWeight = 0x9000;
// Filter 0x01 also marks protection as armed.
inline constexpr common::Uuid kProtectionMarkerKey = protection_key(0x01);

inline constexpr std::uint8_t kBlockWeight = 0;
inline constexpr std::uint8_t kLocalPermitWeight = 9;
inline constexpr std::uint8_t kTunnelPermitWeight = 10;

// A filter condition that matches when `field` equals `value`.
inline platform::FilterCondition field_equals(const common::Uuid& field,
                                              platform::ConditionValue value) {
  return {field, platform::MatchType::kEqual, std::move(value)};
}

platform::SublayerDescription protection_sublayer();

// The four blocks 0x01 to 0x04 (OUT4, IN4, OUT6, IN6), in this order.
std::span<const platform::FilterDescription> protection_block_filters();

// The local permits of the armed set in table order: DHCPv4 0x20-0x25 and 0x28-0x2D, then
// DHCPv6 and ICMPv6 0x30-0x36 and 0x38-0x3E.
std::span<const platform::FilterDescription> local_permit_filters();

// The four permits of all traffic on the tunnel adapter (OUT4, IN4, OUT6, IN6), each under a new
// random key.
std::vector<platform::FilterDescription> tunnel_permit_filters(std::uint64_t tunnel_luid);

}  // namespace ovrim::connection
