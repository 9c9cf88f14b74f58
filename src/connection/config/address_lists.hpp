#pragma once
// Address prefixes of the tunnel and the lists of prefixes the configuration document routes
// around or keeps inside the tunnel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_text.hpp"

namespace ovrim::connection {

struct IpPrefix {
  common::IpAddress address;
  std::uint8_t length = 0;
};

// "<address>/<length>", the length 0 to 32 or 0 to 128 by family, in decimal without a sign.
std::optional<IpPrefix> parse_prefix(std::string_view text);
// True when `address` has the prefix's family and agrees with it in the first `length` bits.
bool prefix_contains(const IpPrefix& prefix, const common::IpAddress& address);

// The TUN adapter owns these two prefixes; it holds the addresses ending in 1 and answers DNS on
// those ending in 2.
inline constexpr std::string_view kTunnelPrefixV4 = "172.31.254.0/30";
inline constexpr std::string_view kTunnelPrefixV6 = "fd7e:6f76:7269:6dff::/126";
inline constexpr std::string_view kTunnelAddressV4 = "172.31.254.1/30";
inline constexpr std::string_view kTunnelAddressV6 = "fd7e:6f76:7269:6dff::1/126";
inline constexpr std::string_view kTunnelResolverV4 = "172.31.254.2";
inline constexpr std::string_view kTunnelResolverV6 = "fd7e:6f76:7269:6dff::2";

const IpPrefix& tunnel_prefix_v4();
const IpPrefix& tunnel_prefix_v6();

// The TUN inbound's excluded routes without the VLESS server: the fixed IPv4 ranges, the private
// 172.16.0.0/12 block cut around the tunnel prefix, and with `ipv6` the IPv6 ranges with fc00::/7
// cut around the tunnel prefix's first group.
std::vector<std::string> route_exclusion_list(bool ipv6);

// Destinations that stay in the tunnel before any exception rule: 13 IPv4 ranges, the same
// ranges inside the NAT64 prefix 64:ff9b::/96, and three IPv6 ranges (29 entries).
std::vector<std::string> non_public_list();

}  // namespace ovrim::connection
