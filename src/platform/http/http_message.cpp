/*
 * Works on header lines in two stages, with ASCII-only character rules. parse_header_line turns
 * one raw line into a name and a trimmed value; announced_length and ResponseHead::find later walk
 * a list of such pairs and compare names through iequals. Nothing keeps state between calls, and a
 * miss or malformed input comes back as nullopt, false or a null pointer.
 */
#include "platform/http/http_message.hpp"

#include <algorithm>

namespace ovrim::platform::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits are the limit because 9999999999999999999 still fits in 64 bits, so the loop
  // below cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return value;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_safe_header_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<ResponseHeader> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  // The name is not trimmed, so a space before the colon fails the token check.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
  return ResponseHeader{std::string(line.substr(0, colon)),
                        std::string(trim(line.substr(colon + 1)))};
}

std::optional<std::uint64_t> announced_length(const std::vector<ResponseHeader>& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    // Returning here lets Transfer-Encoding win wherever it stands, even after a Content-Length
    // was read.
    if (iequals(h.name, "Transfer-Encoding")) return std::nullopt;
    if (!iequals(h.name, "Content-Length")) continue;
    auto value = parse_decimal(h.value);
    if (!value || (length && *length != *value)) return std::nullopt;
    length = value;
  }
  return length;
}

// Gives the first match; the pointer goes stale once headers changes.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace ovrim::platform::http
