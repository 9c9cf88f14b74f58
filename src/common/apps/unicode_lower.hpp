#pragma once
// The Unicode text operations that application paths are compared with: white space (the
// White_Space property) and the full lower-case mapping, final sigma included. UTF-8 in and out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::app_paths {

// One code point decoded from well-formed UTF-8.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes it took
};

// Decodes the code point at the start of `text` (not empty). Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences give nothing.
std::optional<Decoded> decode_utf8(std::string_view text);

bool is_unicode_white_space(char32_t cp);

// `text` with every Unicode white-space character removed from both ends; nothing when the text
// is not well-formed UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

// The full lower-case mapping of well-formed UTF-8 text; nothing for malformed text.
std::optional<std::string> to_unicode_lower(std::string_view text);

// Each code point of well-formed UTF-8 text replaced by its simple lower-case mapping, one code
// point for one (no context, no expansion); nothing for malformed text.
std::optional<std::string> to_simple_lower(std::string_view text);

namespace unicode_tables {

// Code points first..last (stepping by stride) map to code point + delta.
struct LowerRange {
  std::uint32_t first;
  std::uint32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

extern const LowerRange kLowerRanges[];
extern const std::size_t kLowerRangeCount;
extern const CodePointRange kCasedRanges[];
extern const std::size_t kCasedRangeCount;
extern const CodePointRange kCaseIgnorableRanges[];
extern const std::size_t kCaseIgnorableRangeCount;

}  // namespace unicode_tables

}  // namespace ovrim::app_paths
