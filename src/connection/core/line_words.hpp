#pragma once
// Splitting the routing core's lines into words, and the numbers inside them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovrim::connection {

// The words of valid UTF-8 text between runs of characters with the Unicode White_Space
// property; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// An optional "+" or "-", then at least one decimal digit and nothing else; none on overflow.
std::optional<std::int32_t> parse_signed32(std::string_view text);
std::optional<std::int64_t> parse_signed64(std::string_view text);

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace ovrim::connection
