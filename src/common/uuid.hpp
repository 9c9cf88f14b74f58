#pragma once
// 128-bit identifiers and their text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Reads exactly one of four forms, hexadecimal digits in either case:
//   "0123456789abcdef0123456789abcdef"               32 digits
//   "01234567-89ab-cdef-0123-456789abcdef"           groups 8-4-4-4-12
//   "{01234567-89ab-cdef-0123-456789abcdef}"         the grouped form in braces
//   "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"  the grouped form after the URN prefix
// The URN prefix is compared without regard to case, as URN scheme and namespace names are.
// Any other text (white space, a sign, a missing or extra digit or hyphen) is refused.
std::optional<Uuid> parse_uuid(std::string_view text);

// The 36-character grouped form in lower case.
std::string format_uuid(const Uuid& uuid);

// A random identifier: version 4 with the variant bits of RFC 4122.
Uuid new_uuid_v4();

}  // namespace ovrim::common
