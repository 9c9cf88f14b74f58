#pragma once
// SHA-256 as this room uses it: whole digests in lower-case hexadecimal, or their first bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrim::connection {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// Lower-case hexadecimal of the first `count` bytes (at most 32) of the digest.
std::string sha256_hex(std::string_view bytes, std::size_t count = 32);

}  // namespace ovrim::connection
