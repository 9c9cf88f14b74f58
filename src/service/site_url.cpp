#include "service/site_url.hpp"

#include <string>

#include "service/intake.hpp"

namespace ovrim::service {

common::Result<platform::http::HttpUrl> parse_site_url(std::string_view text) {
  // Counting bytes refuses no more than counting characters would: a text whose characters fit
  // but whose bytes do not holds non-ASCII bytes, which the URL parser refuses anyway.
  if (text.size() > kMaxSiteUrlLength) return common::make_error(kInvalidRequest, "site too long");
  if (text.find("://") != std::string_view::npos) return platform::http::parse_http_url(text);
  std::string prefixed = "https://";
  prefixed += text;
  return platform::http::parse_http_url(prefixed);
}

}  // namespace ovrim::service
