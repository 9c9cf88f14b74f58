/*
 * Turns URL text into an HttpUrl and writes it back in one fixed form. parse_http_url checks the
 * bytes first, then takes the scheme with its default port, lets parse_authority fill in the host
 * and perhaps replace that port, and finally builds the target. The first failed step ends the
 * parse with a kInvalidRequest error, so callers never get a half-filled URL.
 */
#include "platform/http/http_url.hpp"

#include <algorithm>

#include "platform/http/http_client.hpp"
#include "platform/http/http_message.hpp"

namespace ovrim::platform::http {
namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

common::Error refused(std::string_view why) { return common::make_error(kInvalidRequest, why); }

bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits keep value at 99999 or less, so the range check below sees the true number. On
  // failure port is left as it was.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = std::uint16_t(value);
  return true;
}

// Splits "host[:port]" or "[v6][:port]" into the URL's host and port.
common::Status parse_authority(std::string_view authority, HttpUrl& url) {
  if (authority.find('@') != std::string_view::npos) return refused("user name in URL");
  std::string_view host = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return refused("unclosed IPv6 literal");
    // For "[::1]:8080" close is 4, so host is the three characters "::1" and rest is ":8080".
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return is_hex(c) || c == ':' || c == '.';
    });
    if (!ok || host.find(':') == std::string_view::npos) return refused("bad IPv6 literal");
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // rest keeps its colon, so "h:" is told apart from "h" and refused as a port without digits.
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return is_alnum(c) || c == '-' || c == '.' || c == '_';
    });
    if (!ok) return refused("bad host");
  }
  // With an empty rest, url.port keeps the default the caller set from the scheme.
  if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), url.port))) {
    return refused("bad port");
  }
  url.host = std::string(host);
  return {};
}

}  // namespace

// A colon is proof enough for parsed URLs: parse_authority lets one into host only from a
// bracketed literal.
bool HttpUrl::host_is_ipv6() const { return host.find(':') != std::string::npos; }

std::string HttpUrl::text() const {
  std::string out = secure ? "https://" : "http://";
  if (host_is_ipv6()) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  out += target;
  return out;
}

common::Result<HttpUrl> parse_http_url(std::string_view text) {
  bool clean = std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
  if (!clean) return refused("space, control or non-ASCII byte in URL");
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return refused("no scheme");
  HttpUrl url;
  std::string_view scheme = text.substr(0, sep);
  if (iequals(scheme, "https")) {
    url.secure = true;
    url.port = 443;
  } else if (iequals(scheme, "http")) {
    url.secure = false;
    url.port = 80;
  } else {
    return refused("scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  auto end_of_authority = rest.find_first_of("/?#");
  if (auto st = parse_authority(rest.substr(0, end_of_authority), url); !st) return st.error();
  std::string_view target = end_of_authority == std::string_view::npos
                                ? std::string_view{}
                                : rest.substr(end_of_authority);
  // The fragment goes before the slash check, so a bare "#frag" leaves an empty target that
  // becomes "/".
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') url.target.push_back('/');
  url.target.append(target);
  return url;
}

}  // namespace ovrim::platform::http
