/*
 * Parses the guard's text value into settings and lays out the request bytes for one socket.
 * parse_split_guard splits the value first, then checks the fields, and turns every refusal into
 * the same error, so callers cannot tell which part was wrong. guard_request_bytes takes its
 * arguments as given and keeps no state.
 */
#include "routing_core/split_guard/guard_settings.hpp"

#include <string>

#include "common/hex.hpp"
#include "common/wipe.hpp"

namespace ovrim::routing_core {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long input cannot overflow the 32-bit value: 65536 is refused
    // at its last digit, while 00080 passes as 80.
    if (value > 0xFFFF) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool parse_key(std::string_view text, GuardKeyBytes& key) {
  if (text.size() != 2 * kGuardKeyBytes) return false;
  for (std::size_t i = 0; i < kGuardKeyBytes; ++i) {
    const int hi = common::hex_digit_value(text[2 * i]);
    const int lo = common::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, the digits a and f give 10 * 16 + 15 = 175.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

// Each copy of the settings wipes its own key, including one left partly filled by a failed parse.
SplitGuardSettings::~SplitGuardSettings() { common::secure_wipe(key.data(), key.size()); }

engine::Error guard_closed_error() { return engine::Error::message(std::string(kGuardClosedText)); }

engine::Outcome<SplitGuardSettings> parse_split_guard(std::string_view value) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view field = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Tested before storing, so a fourth field, even the empty one after a trailing comma, never
    // runs past the array.
    if (count == fields.size()) return guard_closed_error();
    fields[count++] = field;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != fields.size()) return guard_closed_error();
  SplitGuardSettings settings;
  const auto port = parse_port(fields[0]);
  const auto source = common::parse_ip(fields[1]);
  if (!port || !source || source->family != common::IpFamily::kV4 ||
      !parse_key(fields[2], settings.key)) {
    return guard_closed_error();
  }
  settings.port = *port;
  settings.source = *source;
  return settings;
}

std::array<std::uint8_t, kGuardRequestBytes> guard_request_bytes(const GuardKeyBytes& key,
                                                                 std::uint8_t protocol,
                                                                 std::uint16_t local_port,
                                                                 const common::Ipv4Bytes& peer,
                                                                 std::uint16_t peer_port) {
  std::array<std::uint8_t, kGuardRequestBytes> b{};
  std::copy(key.begin(), key.end(), b.begin());
  // The fixed offsets rest on a 32-byte key and a 4-byte address, which fills bytes 35 to 38.
  b[32] = protocol;
  // High byte first: port 443 is 0x01BB and becomes 0x01, 0xBB.
  b[33] = static_cast<std::uint8_t>(local_port >> 8);
  b[34] = static_cast<std::uint8_t>(local_port);
  std::copy(peer.begin(), peer.end(), b.begin() + 35);
  b[39] = static_cast<std::uint8_t>(peer_port >> 8);
  b[40] = static_cast<std::uint8_t>(peer_port);
  return b;
}

}  // namespace ovrim::routing_core
