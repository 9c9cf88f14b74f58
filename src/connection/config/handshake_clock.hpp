#pragma once
// The per-key file in which the routing core keeps its WireGuard handshake clock, and the
// service's reading of it.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ovrim::connection {

inline constexpr std::string_view kHandshakeClockPrefix = "handshake-clock-";

// The folder joined with "handshake-clock-" and the lower-case hexadecimal SHA-256 of the private
// key text exactly as received (its Base64 form): one file per device key.
std::filesystem::path handshake_clock_path(const std::filesystem::path& folder,
                                           std::string_view private_key_text);

// The clock file's text as its writer leaves it: an optional "+" and one or more decimal digits
// that fit 64 bits, nothing else (no white space, no line break); 0 for any other text. The
// routing core reads the file with this same function.
std::uint64_t parse_handshake_clock(std::string_view text);

// Nanoseconds, or 0 when the file is missing, unreadable or not exactly an optional "+" and one
// or more decimal digits that fit 64 bits (no white space, no line break).
std::uint64_t read_handshake_clock(const std::filesystem::path& file);

}  // namespace ovrim::connection
