#include "host/routing/site_address.hpp"

#include "common/apps/unicode_lower.hpp"
#include "common/publicsuffix/domain_ascii.hpp"
#include "common/publicsuffix/public_suffix.hpp"
#include "connection/rules/site_names.hpp"
#include "host/core/host_codes.hpp"
#include "service/site_url.hpp"

namespace ovrim::host {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

common::Error refused(std::string_view why) { return common::make_error(kInvalidRequest, why); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Bytes a web address carries percent-encoded in its path and query: controls, space, non-ASCII
// bytes and the characters that may not stand bare there.
bool needs_escape(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' || byte == '>' || byte == '`' ||
         byte == '{' || byte == '}';
}

// The text with its host in ASCII form and the bytes of its path and query escaped, so the
// address reader, which takes plain ASCII addresses only, sees what a browser would send.
std::optional<std::string> ascii_address(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = text.find_first_of("/?#\\", authority_start);
  const std::string_view authority = text.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_start);
  std::string out(text.substr(0, authority_start));
  if (is_ascii(authority)) {
    out += authority;
  } else {
    // User names are refused later anyway; only a host with an optional port is converted.
    const std::size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    auto converted = publicsuffix::domain_to_ascii(host);
    if (!converted) return std::nullopt;
    out += *converted;
    if (colon != std::string_view::npos) out += authority.substr(colon);
  }
  if (authority_end == std::string_view::npos) return out;
  const std::string_view rest = text.substr(authority_end);
  const std::size_t fragment = rest.find('#');
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto byte = static_cast<unsigned char>(rest[i]);
    if (i >= fragment) break;  // dropped by the reader
    if (byte == '\\') {
      out += '/';
    } else if (needs_escape(byte)) {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace

common::Result<SiteAddress> parse_site_url(std::string_view text) {
  const auto trimmed = app_paths::trim_unicode_white_space(text);
  if (!trimmed) return refused("site text not UTF-8");
  if (trimmed->size() > service::kMaxSiteUrlLength) return refused("site too long");
  const auto ascii = ascii_address(*trimmed);
  if (!ascii) return refused("host name");
  auto parsed = service::parse_site_url(*ascii);
  if (!parsed) return refused("site address");
  if (parsed->port != 80 && parsed->port != 443) return refused("port");

  std::string host = parsed->host;
  while (host.ends_with('.')) host.pop_back();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!connection::normalize_site_domain(host)) return refused("site name");
  const auto domain = publicsuffix::registrable_domain(host);
  if (!domain) return refused("no registrable domain");

  SiteAddress site;
  site.url = parsed->secure ? "https://" : "http://";
  site.url += host;
  if (parsed->port != (parsed->secure ? 443 : 80)) site.url += ":" + std::to_string(parsed->port);
  site.url += parsed->target;
  site.domain = std::string(*domain);
  site.host = std::move(host);
  return site;
}

}  // namespace ovrim::host
