/*
 * Takes an absolute URL apart and normalises its parts; for a scheme with a host it then rebuilds
 * the text from them, so that url.text and the fields agree when a caller compares them.
 * parse_offer_url strips the input, then cuts off scheme, fragment and query before it splits
 * authority from path. The authority helpers append to the OfferUrl they are given, which must
 * start empty; a failure in them drops it and gives nullopt.
 */
#include "updater/offer_url.hpp"

#include <cstdint>
#include <vector>

#include "common/hex.hpp"

namespace ovrim::updater {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string strip_input(std::string_view in) {
  // The casts matter where char is signed: a byte such as 0xC3 would be negative, compare below
  // 0x20 and be trimmed.
  std::size_t b = 0;
  std::size_t e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : in.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Percent-encodes what the path, query, fragment or user-info sets leave out of a URL.
void append_encoded(std::string& out, std::string_view part, std::string_view extra) {
  // A "%" is copied as it stands, so existing escapes are not encoded twice: "%20" stays "%20".
  // Non-ASCII text is encoded byte by byte, so the bytes C3 A9 give "%C3%A9".
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' ||
        extra.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalise_path(std::string_view raw) {
  // "a/./b/../c" leaves the segments a and c and gives "/a/c". Dots count in their escaped forms
  // too, so "%2e%2e" also steps up. Empty segments are kept: "a//b" gives "/a//b".
  std::vector<std::string> segments;
  std::size_t start = 0;
  // raw begins after the first separator; every "/" or "\" separates segments.
  while (true) {
    std::size_t sep = raw.find_first_of("/\\", start);
    const std::string_view seg =
        raw.substr(start, sep == std::string_view::npos ? sep : sep - start);
    const bool last = sep == std::string_view::npos;
    if (is_double_dot(seg)) {
      // Above the root there is nothing to remove, so surplus ".." segments are dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the closing slash: "a/b/.."
      // becomes "/a/" and not "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, seg, "#?`{}");
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = sep + 1;
  }
  std::string path;
  for (const auto& s : segments) path.append("/").append(s);
  return path.empty() ? std::string("/") : path;
}

bool parse_host(std::string_view raw, std::string& host) {
  if (raw.empty()) return false;
  if (raw.front() == '[') {
    // An IPv6 literal: kept as written in lower case; it can never equal a feed host name.
    if (raw.back() != ']') return false;
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return false;
      }
      host.push_back(lower(c));
    }
    host.insert(host.begin(), '[');
    host.push_back(']');
    return true;
  }
  // The host is percent-decoded before it is checked.
  std::string decoded;
  // Decoding happens once, and a "%" that remains is refused below: "%41" becomes "A" and then
  // "a", while "%2541" becomes "%41" and fails.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && common::hex_digit_value(raw[i + 1]) >= 0 &&
        common::hex_digit_value(raw[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(common::hex_digit_value(raw[i + 1]) * 16 +
                                          common::hex_digit_value(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return false;
    host.push_back(lower(ch));
  }
  return !host.empty();
}

bool parse_authority(std::string_view authority, std::string_view scheme, OfferUrl& url) {
  std::string_view host_port = authority;
  // The last "@" ends the user info, so "a@b@host" has the host "host" and the user name "a%40b".
  // Splitting at the first would yield a different host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const std::size_t colon = info.find(':');
    append_encoded(url.username, info.substr(0, colon), "#?`{}/:;=@[\\]^|");
    if (colon != std::string_view::npos) {
      std::string password;
      append_encoded(password, info.substr(colon + 1), "#?`{}/:;=@[\\]^|");
      if (!password.empty()) url.password = std::move(password);
    }
  }
  std::string_view host_text = host_port;
  const std::size_t bracket = host_port.rfind(']');
  const std::size_t colon = host_port.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: in "[::1]" the last one comes before "]",
  // so no port is split off.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = host_port.substr(0, colon);
    const std::string_view port_text = host_port.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value cannot pass 655359 before it is refused and
        // cannot overflow however long the text is.
        if (port > 65535) return false;
      }
      if (default_port(scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return parse_host(host_text, url.host);
}

}  // namespace

std::optional<OfferUrl> parse_offer_url(std::string_view input) {
  const std::string text = strip_input(input);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  OfferUrl url;
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // Fragment, then query, are cut off first.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // A "?" after the "#" belongs to the fragment, so cutting the query first would split such a
    // URL in the wrong place.
    std::string fragment;
    append_encoded(fragment, rest.substr(hash + 1), "`");
    url.fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  if (!is_special(url.scheme)) {
    // An opaque URL: kept as written; it can never be a setup program's address here.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
      url.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    url.text = url.scheme;
    // The text is copied from the colon on, so only the scheme is changed. The host stays empty.
    url.text.append(text, colon, std::string::npos);
    return url;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string query;
    append_encoded(query, rest.substr(q + 1), "#'");
    url.query = std::move(query);
    rest = rest.substr(0, q);
  }
  if (url.scheme == "file") return std::nullopt;  // never an offer's address
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
  rest = rest.substr(skip);
  const std::size_t path_start = rest.find_first_of("/\\");
  if (!parse_authority(rest.substr(0, path_start), url.scheme, url)) return std::nullopt;
  url.path = path_start == std::string_view::npos ? std::string("/")
                                                  : normalise_path(rest.substr(path_start + 1));
  url.text = url.scheme;
  url.text.append("://");
  if (!url.username.empty() || url.password) {
    url.text += url.username;
    if (url.password) url.text.append(":").append(*url.password);
    url.text += "@";
  }
  url.text += url.host;
  if (url.port) url.text.append(":").append(std::to_string(*url.port));
  url.text += url.path;
  // A present but empty query still writes its "?", so the text shows what url.query records.
  if (url.query) url.text.append("?").append(*url.query);
  if (url.fragment) url.text.append("#").append(*url.fragment);
  return url;
}

}  // namespace ovrim::updater
