/*
 * Builds the links from text and page names that the pages supply. A support draft is measured in
 * scalars, tested for being blank and then percent-encoded byte by byte into the query. A website
 * page is found by name in a fixed table, so an unknown name yields no link. The functions share
 * no state.
 */
#include "tray/page_links.hpp"

#include <array>
#include <utility>

namespace ovrim::tray {

namespace {

// Decodes one scalar at `i`; a malformed sequence counts as one byte (the pages send valid text).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE3 >> 4 is 0xE, so three bytes.
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
  // inside the view.
  if (i + len > s.size()) len = 1;
  // The mask drops the length bits, then each further byte adds six bits: E3 80 80 gives 3, 0xC0
  // and 0x3000.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::size_t count_scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char ch : utf8)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(utf8, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scans forward, since scalars are decoded from their first byte. decode_at has already moved i
  // on, so end lands just past the last scalar that is not white space: " a b " gives begin 1, end
  // 4 and "a b". The result is a view into the caller's text.
  for (std::size_t i = begin; i < utf8.size();) {
    if (!is_white_space(decode_at(utf8, i))) end = i;
  }
  return utf8.substr(begin, end - begin);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // char may be signed; without the cast a byte such as 0xD0 could index kHex with a negative
    // number.
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

common::Result<std::string> support_link(std::string_view chat_link, std::string_view draft) {
  // The limit applies to the draft as typed, outer blanks included.
  if (count_scalars(draft) > kMaxSupportMessage) return common::make_error("message_too_long");
  std::string link(chat_link);
  if (!trim_white_space(draft).empty()) {
    // A chat link that already has a query gets the text as a further parameter.
    link += link.find('?') == std::string::npos ? '?' : '&';
    link.append("text=").append(form_encode(draft));
  }
  return link;
}

std::optional<std::string> web_page_link(std::string_view site, std::string_view page) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPages{{
      {"changelog-ru", "/changelog/?utm_source=desktop_app"},
      {"changelog-en", "/en/changelog/?utm_source=desktop_app"},
      {"request-feature", "/changelog/?utm_source=desktop_app#request"},
      {"request-devices", "/billing?utm_source=desktop_app#request-devices"},
      {"request-location", "/billing?utm_source=desktop_app#request-location"},
      {"request-dedicated-ip", "/billing?utm_source=desktop_app#request-dedicated-ip"},
  }};
  // The tail is appended as it is and starts with a slash, so site is expected without one at its
  // end.
  for (const auto& [name, tail] : kPages)
    if (name == page) return std::string(site).append(tail);
  return std::nullopt;
}

}  // namespace ovrim::tray
