#pragma once
// A site as the user names it for the per-site lists: a web address or a bare host name, cleaned
// to the address, its host and the registrable domain the lists keep.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::host {

struct SiteAddress {
  std::string url;     // the address with the cleaned host and without its fragment
  std::string domain;  // the registrable domain of the host
  std::string host;    // lower case, ASCII form, no final dot

  friend bool operator==(const SiteAddress&, const SiteAddress&) = default;
};

// Trims white space, reads a text without "://" as "https://" followed by the text, and accepts
// only "http" and "https" addresses without user name or password, on port 80 or 443 (or none),
// whose host is a valid site name with a registrable domain. International host names are taken
// to their "xn--" form. Failure: "invalid_request".
common::Result<SiteAddress> parse_site_url(std::string_view text);

}  // namespace ovrim::host
