#pragma once
// The ASCII form of a host name with international labels, made as the public-suffix table's own
// "xn--" labels are made: each label lower-cased (Unicode full lower-casing), then, when it holds
// a non-ASCII character, "xn--" and its RFC 3492 Punycode. Names so converted meet the table's
// entries byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace ovrim::publicsuffix {

// Nothing when the text is not well-formed UTF-8 or a label is too long to encode.
std::optional<std::string> domain_to_ascii(std::string_view name);

// RFC 3492 Punycode of one label's code points (basic code points first); nothing on overflow.
std::optional<std::string> punycode_encode(std::u32string_view label);

}  // namespace ovrim::publicsuffix
