/*
 * Turns lines of text into words and numbers. One strict UTF-8 decoder serves both splitting and
 * validation, but they treat a bad byte differently: splitting keeps it as a single non-space
 * character of its word and goes on, while validation stops and answers false. The words are views
 * into the caller's text, so that text must outlive them. Both number parsers are one template,
 * which answers malformed or out-of-range text with an empty optional.
 */
#include "connection/core/line_words.hpp"

#include <limits>

namespace ovrim::connection {
namespace {

// Decodes one character of valid UTF-8 at `at`; gives its length, 0 when the bytes are invalid.
std::size_t decode(std::string_view text, std::size_t at, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. The bytes C0 80, for instance,
  // have the right bit patterns but give 0, which is below the minimum of 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

template <class Int>
std::optional<Int> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  Int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Int digit = static_cast<Int>(c - '0');
    // The division truncates towards zero and gives the lowest value that can still take this
    // digit. For 32 bits and a last digit of 8 the bound is -214748364, so "-2147483648" passes;
    // with a 9 the bound is -214748363 and the text is refused.
    if (value < (std::numeric_limits<Int>::min() + digit) / 10) return std::nullopt;
    value = static_cast<Int>(value * 10 - digit);
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "2147483648" without a minus must be refused here,
  // before the negation overflows.
  if (value == std::numeric_limits<Int>::min()) return std::nullopt;
  return static_cast<Int>(-value);
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode(text, at, cp);
    if (len == 0) {
      // One byte forward guarantees progress, and a valid character right after the bad byte is
      // still decoded from its own start.
      len = 1;
      cp = 0xFFFD;
    }
    if (white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::int32_t> parse_signed32(std::string_view text) {
  return parse_signed<std::int32_t>(text);
}

std::optional<std::int64_t> parse_signed64(std::string_view text) {
  return parse_signed<std::int64_t>(text);
}

bool valid_utf8(std::string_view bytes) {
  std::uint32_t cp = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t len = decode(bytes, at, cp);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

}  // namespace ovrim::connection
