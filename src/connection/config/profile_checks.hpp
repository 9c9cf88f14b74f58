#pragma once
// Checks of everything a connection attempt takes from the desktop's "start" command, before any
// of it reaches the routing core, the WireGuard NT adapter or a filter. Every refusal is the one
// word "invalidConfiguration".

#include <string_view>

#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "connection/config/attempt_config.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

// Bounds of the profile and lease checks.
inline constexpr std::uint16_t kMinTunnelMtu = 1280;
inline constexpr std::uint16_t kMaxTunnelMtu = 1420;
inline constexpr std::uint64_t kMaxHandshakeSeed = 4102444800;  // 2100-01-01 00:00 UTC
inline constexpr std::size_t kMinDnsServers = 1;
inline constexpr std::size_t kMaxDnsServers = 3;
inline constexpr std::size_t kMaxServerNameBytes = 253;
inline constexpr std::size_t kMaxServerNameLabel = 63;
inline constexpr std::size_t kMaxShortIdLength = 16;
inline constexpr std::string_view kVlessFlow = "xtls-rprx-vision";
inline constexpr std::string_view kVlessFingerprint = "chrome";

// A WireGuard key: standard Base64 with strict padding and zero unused bits, 32 bytes, not all
// zero.
common::Result<common::SecretBytes> decode_key32(std::string_view text);

common::Status validate_wireguard_profile(const pipe::Profile& profile);
common::Status validate_vless_profile(const pipe::VlessProfile& vless);
// The profile for every kind, then the private key, the NT adapter's name or the VLESS lease.
common::Status validate_attempt(const AttemptConfig& attempt);

// The VPN server of the attempt: the VLESS "serverAddress" for vlessReality, the profile's
// "endpointAddress" otherwise, as an IPv4 literal or else an IPv6 literal.
common::Result<common::IpAddress> attempt_server_address(const AttemptConfig& attempt);

// Globally routable unicast; IPv4-mapped and NAT64 addresses are judged by their IPv4 part.
bool is_public_address(const common::IpAddress& address);
// Inside 172.31.254.0/30 or fd7e:6f76:7269:6dff::/126 (no conversion between families).
bool in_tunnel_prefixes(const common::IpAddress& address);
// The name of one of our own tunnel adapters: "ovrimvpn" in any ASCII case, alone or followed by
// one space and exactly 12 hexadecimal digits of either case; or the system's own name of an
// interface whose alias is such a name (found by platform::tun::find_interface).
bool is_tunnel_interface_name(std::string_view name);

}  // namespace ovrim::connection
