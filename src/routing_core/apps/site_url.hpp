#pragma once
// The pieces of an on-demand site check that need no network: the site's URL in its normal form,
// which addresses count as public, how one probe's answer is classified, and the verdict of the
// two probes together.

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/ip_prefix.hpp"

namespace ovrim::routing_core {

inline constexpr std::size_t kMaxSiteUrlBytes = 2048;

struct SiteUrl {
  std::string url;    // scheme, host, the port when given, path and query; no fragment
  std::string host;   // lower case, no final dot, no port
  std::string site;   // the host's registrable domain
  bool http = false;  // the scheme is "http"
  std::optional<std::uint16_t> port;  // 80 or 443 when the text gave one
};

// A URL or a bare host name ("https://" is put in front when the text has no "://"); nothing
// when it is not a http or https URL of a host name with a registrable domain, carries user
// information or a port other than 80 and 443, or is longer than 2048 bytes.
std::optional<SiteUrl> site_url(std::string_view raw);

// False inside the non-public blocks; IPv4-mapped addresses as IPv4, NAT64 addresses by their
// IPv4 part, any other IPv6 address public only inside 2000::/3.
bool public_site_ip(const engine::IpAddress& address);

// "exitBlocked", "refused", "ok" or "failed" for one probe's answer.
std::string classify_site(int status, bool cf_mitigated, std::string_view body);

// "blocked", "likely", "works" or "inconclusive".
std::string site_verdict(std::string_view vpn, std::string_view direct);

}  // namespace ovrim::routing_core
