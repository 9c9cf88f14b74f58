#pragma once
// The marker of the route that pins the VPN server to the physical uplink while a WireGuard NT
// adapter runs ("nt-outer-route.json" in the routing folder), and the clean-up that removes a
// route a crashed or stopped session left behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

inline constexpr std::string_view kOuterRouteMarkerFile = "nt-outer-route.json";
// A marker holds four short members; anything longer is not one.
inline constexpr std::size_t kMaxOuterRouteMarkerBytes = 4096;

struct OuterRouteMarker {
  std::uint32_t interface_index = 0;
  common::IpAddress destination;
  std::uint8_t prefix_length = 0;
  common::IpAddress next_hop;

  friend bool operator==(const OuterRouteMarker&, const OuterRouteMarker&) = default;
};

// Compact JSON with the keys "interface_index", "destination", "prefix_length", "next_hop".
std::string serialize_outer_route_marker(const OuterRouteMarker& marker);
// The marker when the text is one object holding the four keys once each with values of their
// types (other keys are ignored) and nothing but white space after it.
std::optional<OuterRouteMarker> parse_outer_route_marker(std::string_view text);

using ProtectedPathCheck = std::function<common::Status(const std::filesystem::path&)>;

// When the routing folder holds a marker and both pass the protection check: deletes the route
// the marker names (when it names one consistently: IPv4 with /32 or IPv6 with /128, a next hop
// of the same family, an interface index other than 0), then deletes the marker whatever it held.
// A marker that fails the check is left alone. Never fails.
void clear_stale_outer_route(platform::net::NetTables& tables,
                             const std::filesystem::path& routing_folder,
                             const ProtectedPathCheck& verify_protected_path);

}  // namespace ovrim::connection
