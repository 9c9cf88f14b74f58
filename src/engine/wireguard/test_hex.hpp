/*
 * Converts between hex text and bytes, so that tests can state keys and packets as readable
 * strings. unhex is lenient about layout, hex writes lowercase without separators, and fixed fills
 * a fixed-size container by way of unhex.
 */
#pragma once
// Hex helpers for the tests of this room.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.hpp"

namespace ovrim::engine::wireguard::test {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair; -1 means that none is waiting.
  int hi = -1;
  for (char c : hex) {
    const int v = common::hex_digit_value(c);
    // Other characters are skipped, so "0a 1b" and "0a1b" give the same two bytes.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <class Range>
std::string hex(const Range& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(common::kLowerHexDigits[b >> 4]);
    out.push_back(common::kLowerHexDigits[b & 15]);
  }
  return out;
}

template <class T>
T fixed(std::string_view hexstr) {
  T out;
  const auto v = unhex(hexstr);
  // Stops at the shorter of the two, so surplus hex bytes are dropped.
  for (std::size_t i = 0; i < v.size() && i < out.size(); ++i) out.data()[i] = v[i];
  return out;
}

}  // namespace ovrim::engine::wireguard::test
