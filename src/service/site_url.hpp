#pragma once
// The site address a "siteCheck" names. The service only checks it: the routing core is asked
// with the text as the client sent it.

#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "platform/http/http_url.hpp"

namespace ovrim::service {

inline constexpr std::size_t kMaxSiteUrlLength = 2048;

// At most kMaxSiteUrlLength characters; a text without "://" is read as "https://" followed by
// the text; the result must be an absolute "http" or "https" URL with a host. Gives the parsed
// address, or "invalid_request".
common::Result<platform::http::HttpUrl> parse_site_url(std::string_view text);

}  // namespace ovrim::service
