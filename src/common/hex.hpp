#pragma once
// Single hexadecimal digits, independent of the C locale.

namespace ovrim::common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value 0..15 of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ovrim::common
