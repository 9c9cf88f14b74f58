#pragma once
// Big-endian 16-bit fields of IP and transport headers, read and written in place.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrim::engine::packet {

inline std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace ovrim::engine::packet
