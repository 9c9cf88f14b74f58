#pragma once
// The URLs the HTTP client accepts: "http" or "https", a host name, an IPv4 address or a bracketed
// IPv6 address, an optional port, then path and query. Anything else (user names in the
// authority, spaces, control or non-ASCII bytes, zone identifiers) is refused before a transport
// sees it, so both transports act on the same parts.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::platform::http {

struct HttpUrl {
  bool secure = true;  // "https"
  std::string host;    // an IPv6 address without its brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, at least "/"; the fragment is dropped

  bool host_is_ipv6() const;
  // "scheme://host:port/target" with the port always written.
  std::string text() const;
};

// Failure: "invalid_request".
common::Result<HttpUrl> parse_http_url(std::string_view url);

}  // namespace ovrim::platform::http
