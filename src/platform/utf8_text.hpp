#pragma once
// Strict reading of UTF-8 text as the system's UTF-16 would hold it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform {

// How many UTF-16 units the text takes, or nothing when it is not well-formed UTF-8 (overlong
// forms, surrogate code points and values above U+10FFFF included).
std::optional<std::size_t> utf16_units(std::string_view utf8);

// The same text in UTF-16 units, or nothing when it is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);

}  // namespace ovrim::platform
