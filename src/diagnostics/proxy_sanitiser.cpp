#include "diagnostics/proxy_sanitiser.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// A host made of unreserved ASCII characters, or a bracketed IPv6 literal; lower-cased.
std::optional<std::string> plain_host(std::string_view host) {
  std::string out;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return std::nullopt;
  } else {
    for (char c : host)
      if (!(alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'))
        return std::nullopt;
  }
  for (char c : host) out.push_back(lower(c));
  return out;
}

// The URL form "scheme://host[:port]" of one of the four schemes, or nothing when `s` is not
// such a URL (or not one this restricted reader understands, which then meets the plain rule).
std::optional<std::string> proxy_url(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(s[0])) return std::nullopt;
  std::string scheme;
  for (char c : s.substr(0, colon)) scheme.push_back(lower(c));
  const bool special = scheme == "http" || scheme == "https";
  if (!special && scheme != "socks" && scheme != "socks5") return std::nullopt;
  auto rest = s.substr(colon + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return scheme + "://";  // no authority: the URL has no host
  }
  const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  auto authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (special && host.empty()) return std::nullopt;
  auto clean_host = plain_host(host);
  if (!clean_host) return std::nullopt;
  std::string out = scheme + "://" + *clean_host;
  if (port.empty()) return out;
  if (!std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return out;
  return out + ":" + std::string(port);
}

}  // namespace

std::string sanitise_proxy_value(std::string_view value) {
  const auto trimmed = trim(value);
  if (auto url = proxy_url(trimmed)) return *url;
  const bool plain =
      value.size() <= kMaxPlainProxyBytes && std::all_of(value.begin(), value.end(), [](char c) {
        return alpha(c) || digit(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
      });
  return plain ? std::string(value) : std::string(kRedacted);
}

void sanitise_proxy_data(common::json::Value& data) {
  if (!data.is_object()) return;
  for (std::string_view key : {"ProxyServer", "AutoConfigURL"}) {
    for (auto& member : data.as_object()) {
      if (member.key_view() != key || !member.value.is_string()) continue;
      member.value = json_string(sanitise_proxy_value(member.value.as_string()));
    }
  }
}

}  // namespace ovrim::diagnostics
