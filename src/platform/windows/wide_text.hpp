#pragma once
// UTF-16 text of the Windows API and the UTF-8 text the rest of the program keeps.

#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform::windows_impl {

// The text as UTF-8, or nothing when it holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

// The UTF-8 text as UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

}  // namespace ovrim::platform::windows_impl
