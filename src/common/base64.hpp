#pragma once
// Base64 of RFC 4648: the standard alphabet ("+", "/") with "=" padding, and the URL-safe
// alphabet ("-", "_") as written without padding. Decoding never skips white space or line
// breaks. By default it accepts only the canonical text of some bytes: padding exactly as the
// encoder writes it and zero bits below the last full byte, so each byte string has one text.
// Results that may carry secrets (keys, tokens) have wiping variants.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.hpp"

namespace ovrim::common {

enum class Base64Bits {
  kCanonical,         // refuse a text whose unused low bits are not zero
  kIgnoreUnusedBits,  // ignore those bits (the padding must still be exact)
};

// Standard alphabet with padding: 32 bytes give 44 characters ending in one "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
WipingString base64_encode_secret(std::span<const std::uint8_t> bytes);

// URL-safe alphabet without padding: 32 bytes give 43 characters.
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);

// Standard alphabet; the length must be a multiple of 4 with zero to two "=" at the end exactly
// where the encoder puts them.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Bits bits = Base64Bits::kCanonical);
std::optional<SecretBytes> base64_decode_secret(std::string_view text,
                                                Base64Bits bits = Base64Bits::kCanonical);

// URL-safe alphabet, without padding or with exact padding: 32 bytes are read from 43 characters
// or from 44 ending in "=".
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text,
                                                          Base64Bits bits = Base64Bits::kCanonical);
std::optional<SecretBytes> base64url_decode_secret(std::string_view text,
                                                   Base64Bits bits = Base64Bits::kCanonical);

}  // namespace ovrim::common
