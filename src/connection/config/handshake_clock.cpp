#include "connection/config/handshake_clock.hpp"

#include <charconv>
#include <string>

#include "connection/config/digest.hpp"
#include "connection/config/file_read.hpp"

namespace ovrim::connection {

namespace {

constexpr std::size_t kMaxHandshakeClockBytes = 32;

}  // namespace

std::filesystem::path handshake_clock_path(const std::filesystem::path& folder,
                                           std::string_view private_key_text) {
  return folder / (std::string(kHandshakeClockPrefix) + sha256_hex(private_key_text));
}

std::uint64_t read_handshake_clock(const std::filesystem::path& file) {
  // The file holds one 64-bit number; anything longer is not a value and is not read whole.
  const auto text = read_file_prefix(file, kMaxHandshakeClockBytes + 1);
  if (!text || text->size() > kMaxHandshakeClockBytes) return 0;
  return parse_handshake_clock(*text);
}

std::uint64_t parse_handshake_clock(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars accepts no sign, no space and no prefix, so only digits remain to be checked.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace ovrim::connection
