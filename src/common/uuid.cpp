/*
 * Turns identifier text into 16 bytes and back, and makes random ones. Parsing picks the form by
 * length and outer characters alone, then one digit reader does the rest, so that reader relies on
 * being given exactly 32 or 36 characters.
 */
#include "common/uuid.hpp"

#include "common/hex.hpp"
#include "common/random.hpp"

namespace ovrim::common {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kPlainLength = 32;
constexpr std::size_t kGroupedLength = 36;

// The offsets follow from groups 8-4-4-4-12 with one hyphen after each of the first four: 8, then
// 8+1+4 = 13, 18 and 23.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads 32 digits, skipping hyphens exactly where the grouped form has them when `grouped`.
std::optional<Uuid> read_digits(std::string_view text, bool grouped) {
  Uuid out;
  // Counts digits, not characters. Both accepted lengths leave 32 digits (36 less 4 hyphens), so
  // nibble / 2 stays within 0 to 15.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (grouped && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = out.bytes[nibble / 2];
    // The first digit of a pair overwrites the byte and the second is merged in: "4f" gives 0x40,
    // then 0x4f.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == kPlainLength) return read_digits(text, false);
  if (text.size() == kGroupedLength) return read_digits(text, true);
  if (text.size() == kGroupedLength + 2 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, kGroupedLength), true);
  }
  if (text.size() == kUrnPrefix.size() + kGroupedLength &&
      equals_ignoring_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return read_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

std::string format_uuid(const Uuid& uuid) {
  std::string out;
  out.reserve(kGroupedLength);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHexDigits[uuid.bytes[i] >> 4]);
    out.push_back(kLowerHexDigits[uuid.bytes[i] & 0x0f]);
  }
  return out;
}

Uuid new_uuid_v4() {
  Uuid out;
  fill_random(out.bytes);
  // Only the high half is replaced, so a random 0xff becomes 0x4f here and 0xbf in the variant
  // byte below.
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0f) | 0x40);  // version 4
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3f) | 0x80);  // variant 10xx
  return out;
}

}  // namespace ovrim::common
