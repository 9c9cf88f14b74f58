/*
 * Splits a URL into its parts, and reads and writes form-encoded text. parse_url cleans the input,
 * takes the scheme off the front, then cuts the fragment, the query, the authority and the path,
 * in that order, so that a delimiter inside a later part is plain data to the earlier ones. Most
 * parts pass through encode with the character set that belongs to them, so the fields hold
 * escaped text, not decoded text. Decoding happens only in parse_form.
 */
#include "account/callback_url.hpp"

#include <algorithm>

namespace ovrim::account {
namespace {

constexpr std::string_view kInvalid = "invalid_request";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. Setting bit 0x20 folds upper case to lower: 'B' becomes
// 'b', which gives 1 + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Query, path and userinfo build on each other, each adding characters to the one before. The
// fragment set stands apart: it has the backquote but not "#".
enum class EncodeSet { kC0, kFragment, kQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// "%" is in none of the sets, so escapes already in the text stay as written and are not encoded
// twice.
std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each escape is decoded once and its result is not looked at again: "%2541" gives "%41", not
    // "A". The bound lets an escape end exactly at the end of the text.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// An opaque host, or a bracketed IPv6 address checked only for its characters.
common::Result<std::string> parse_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    // The smallest size of 3 refuses "[]", which has nothing between the brackets.
    if (text.size() < 3 || text.back() != ']') return common::make_error(kInvalid, "ipv6 host");
    for (char c : text.substr(1, text.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return common::make_error(kInvalid, "ipv6 host");
    }
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; });
    return lowered;
  }
  // An empty host passes here and comes back as an empty string; parse_authority decides when that
  // is allowed.
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) {
    return common::make_error(kInvalid, "forbidden host code point");
  }
  return encode(text, EncodeSet::kC0);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // The shortest spelling is ".." with 2 characters, the longest "%2e%2e" with 6.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lowered(s);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; });
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A path that begins with "/": segments percent-encoded, "." and ".." applied.
std::string parse_hier_path(std::string_view text) {
  std::vector<std::string> segments;
  // Starts behind the leading "/", which the caller has checked.
  std::size_t start = 1;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view seg = text.substr(start, end == std::string_view::npos ? end : end - start);
    bool last = end == std::string_view::npos;
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/.."
      // gives "/" and "/a/." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::kPath));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out.append("/").append(s);
  return out;
}

std::string_view trim_c0_and_space(std::string_view s) {
  // Where char is signed, bytes from 0x80 up would compare as negative without the cast and be
  // stripped too.
  auto strip = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

common::Status parse_authority(std::string_view authority, ParsedUrl& url) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // The first colon ends the user name; later ones belong to the password, so "u:p:q" gives "u"
    // and "p%3Aq".
    std::size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  // A colon starts a port only when it comes after the closing bracket. In "[::1]:9" the bracket
  // is at 4 and the colon at 5, so the port is 9; in "[::1]" the last colon is at 2 and belongs to
  // the address.
  std::size_t bracket_end = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      (bracket_end == std::string_view::npos || colon > bracket_end)) {
    host_text = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return common::make_error(kInvalid, "port");
        port = port * 10 + std::uint32_t(c - '0');
        // Checked after each digit, so the value never goes above 65535 * 10 + 9 = 655359 and
        // can't overflow, however many digits follow.
        if (port > 65535) return common::make_error(kInvalid, "port");
      }
      url.port = std::uint16_t(port);
    }
  }
  if (host_text.empty() && (!url.username.empty() || !url.password.empty() || url.port)) {
    return common::make_error(kInvalid, "credentials or port without a host");
  }
  auto host = parse_host(host_text);
  if (!host) return std::move(host).error();
  // Set even when the host is empty, because parse_url takes a present host as the sign that there
  // was an authority.
  url.host = std::move(host).value();
  return {};
}

}  // namespace

common::Result<ParsedUrl> parse_url(std::string_view input) {
  std::string cleaned;
  for (char c : trim_c0_and_space(input)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // A view into cleaned, which has to stay unchanged while the parts are cut from it.
  std::string_view rest = cleaned;
  ParsedUrl url;
  std::size_t colon = rest.find(':');
  // The test for colon == 0 comes first, so rest[0] is read only when there is a character before
  // the colon.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) {
    return common::make_error(kInvalid, "no scheme");
  }
  for (char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return common::make_error(kInvalid, "scheme");
    }
    url.scheme += (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
  }
  rest.remove_prefix(colon + 1);

  // The fragment goes before the query because it may hold a "?" of its own: in "?a#b?c" the query
  // is "a" and the fragment "b?c".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), EncodeSet::kQuery);
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a "/" can end the authority.
    std::size_t slash = rest.find('/');
    if (auto st = parse_authority(rest.substr(0, slash), url); !st) return std::move(st).error();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // After an authority, rest is either empty or begins with "/", so the opaque branch is reached
  // only by URLs without one, such as "com.x:auth/callback".
  if (!rest.empty() && rest.front() == '/') {
    url.path = parse_hier_path(rest);
  } else if (url.host) {
    url.path.clear();  // an authority with nothing after it
  } else {
    url.path = encode(rest, EncodeSet::kC0);  // an opaque path
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // Moves on before the piece is examined, so that skipping an empty piece can't loop forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // Plus signs are replaced before the escapes are decoded; the other way round, a "+" written
    // as "%2B" would turn into a space.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

common::WipingString serialize_form(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto put = [](common::WipingString& out, std::string_view text) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  common::WipingString out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so out is empty only before the first pair, even when
    // names and values are empty.
    if (!out.empty()) out += '&';
    put(out, name);
    out += '=';
    put(out, value);
  }
  return out;
}

}  // namespace ovrim::account
