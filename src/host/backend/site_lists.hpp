#pragma once
// The site and host lists a routing policy carries: the user's own lists merged with the
// backend's recommended catalogue (or the built-in default until a catalogue has been accepted),
// under the user's exclusions, sorted, without duplicates and capped for recommendations.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host/preferences.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

// A catalogue is fresh while its age is at most this many seconds.
inline constexpr std::uint64_t kCatalogFreshSeconds = 604799;
inline constexpr std::size_t kSiteListCap = 64;
// Recommended until a catalogue has been accepted.
inline constexpr std::string_view kDefaultSiteDomain = "ovrimvpn.com";
inline constexpr std::string_view kDefaultSiteHost = "api.ovrimvpn.com";

struct SiteLists {
  std::vector<std::string> sites;
  std::vector<std::string> hosts;
  friend bool operator==(const SiteLists&, const SiteLists&) = default;
};

// Takes a fetched catalogue over into `record` when its revision is not older than the stored one
// and its lists pass the site-list checks. Failure: "invalid_response", the record unchanged.
common::Status apply_site_catalog(Sites& record, std::uint64_t revision,
                                  std::vector<std::string> domains, std::vector<std::string> hosts,
                                  std::uint64_t now);

SiteLists merge_site_lists(const Sites& record, const std::vector<std::string>& sites,
                           const std::vector<std::string>& hosts, std::uint64_t now);

// The whole routing policy of these preferences at `now` (Unix seconds).
pipe::RoutingPolicy effective_site_lists(const Preferences& preferences, std::uint64_t now);

}  // namespace ovrim::host
