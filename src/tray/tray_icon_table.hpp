#pragma once
// The built-in tray pictures, generated at build time by tools/tray-icons/make_tray_icons.py: each
// icon state in both theme variants and four sizes, as a PNG and as a one-image ICO.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ovrim::tray {

struct TrayIconImage {
  std::string_view state;
  bool light_theme;  // black glyphs; near-white ones for the dark theme
  int size;          // pixels, square
  std::span<const std::uint8_t> png;
  std::span<const std::uint8_t> ico;
};

extern const std::array<TrayIconImage, 40> kTrayIconImages;

}  // namespace ovrim::tray
