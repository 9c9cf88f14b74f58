#pragma once
// UTF-8 encoding of one code point into any string-like buffer (plain or wiping), and of UTF-16
// text as the system hands it over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::common {

// Appends the UTF-8 form of `cp`; the caller passes a valid scalar value (not a surrogate, at most
// U+10FFFF).
template <class String>
void append_utf8(String& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-8 form of wide text as the system hands it over: UTF-16 (char16_t, and wchar_t on
// Windows), or code points where the wide character is 32 bits. An unpaired surrogate or a value
// above U+10FFFF gives nothing, or U+FFFD in its place when `replace` is set.
template <class Unit>
std::optional<std::string> utf16_to_utf8(std::basic_string_view<Unit> text, bool replace = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint32_t>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<std::uint32_t>(text[i + 1]) : 0u;
    if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      if (!replace) return std::nullopt;
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace ovrim::common
