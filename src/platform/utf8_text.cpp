/*
 * Both public functions run the same strict decoder and differ only in their callback, one
 * counting UTF-16 units and the other appending them, so they accept and refuse the same input.
 * The callback runs before the rest of the text is checked, so a failure can follow partial
 * results, which both callers drop.
 */
#include "platform/utf8_text.hpp"

#include <cstdint>

namespace ovrim::platform {

namespace {

// Calls `each` with every code point of well-formed UTF-8; false when the text is not.
template <class Each>
bool decode_utf8(std::string_view utf8, Each each) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // A final C3 leaves 1 byte where 2 are needed and is refused before the loop could read past
    // the end.
    if (utf8.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Two-byte overlong forms are already gone with leads C0 and C1. E0 80 AF would decode to
    // 0x2F, under 0x800.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    each(code);
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  if (!decode_utf8(utf8, [&units](std::uint32_t code) { units += code >= 0x10000 ? 2 : 1; })) {
    return std::nullopt;
  }
  return units;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  const bool valid = decode_utf8(utf8, [&out](std::uint32_t code) {
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  });
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace ovrim::platform
