/*
 * Bounds a reported token size and converts a SID text to UTF-8, refusing what is out of range or
 * malformed.
 */
#include "platform/pipe_caller.hpp"

#include "common/utf8.hpp"

namespace ovrim::platform {

std::optional<std::size_t> token_user_buffer_size(std::uint32_t reported) {
  if (reported == 0 || reported > kMaxTokenUserBytes) return std::nullopt;
  // For 44 this is 51 / 8 = 6, times 8 = 48; the bound above keeps the sum from overflowing.
  return (static_cast<std::size_t>(reported) + 7) / 8 * 8;
}

common::Result<std::string> sid_text_to_utf8(const std::u16string& text) {
  if (text.size() >= platform::kMaxSidTextUnits) {
    return common::make_error("invalidConfiguration", "SID text without an end");
  }
  auto out = common::utf16_to_utf8(std::u16string_view(text));
  if (!out) return common::make_error("invalidConfiguration", "SID text not valid UTF-16");
  return std::move(*out);
}

}  // namespace ovrim::platform
