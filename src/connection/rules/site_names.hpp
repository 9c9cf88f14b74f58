#pragma once
// The site and host names a routing policy may carry. Sites are registrable domains whose whole
// subtree leaves the tunnel; hosts are single names that must lie inside one of the sites.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ovrim::connection {

inline constexpr std::size_t kMaxSiteNameBytes = 253;
inline constexpr std::size_t kMaxSiteLabelBytes = 63;
inline constexpr std::size_t kMaxSiteEntries = 64;  // per list: sites, and hosts

// True when `text` is a valid site or host name: at most 253 bytes, no IP literal, lower case,
// labels of 1 to 63 bytes of a-z, 0-9 and "-" that neither begin nor end with "-", and a
// registrable domain under the public-suffix list (at least one label in front of the suffix).
bool normalize_site_domain(std::string_view text);

// True when both lists hold at most 64 entries, every site is a valid name that is its own
// registrable domain, and every host is a valid name equal to a site or lying under one
// ("." followed by the site ending it). Hosts without any site fail.
bool validate_site_lists(std::span<const std::string> sites, std::span<const std::string> hosts);

}  // namespace ovrim::connection
