/*
 * Turns IPv4 and IPv6 text into bytes in network order and back. Reading splits the text at its
 * separators, checks each piece and gives no value at the first one that breaks a rule. The IPv6
 * reader collects 16-bit groups on either side of "::", and hands a dotted tail to the IPv4
 * reader. Writing rebuilds the groups from the bytes and shortens the first longest run of zeros.
 * No state is kept between calls.
 */
#include "common/ip_text.hpp"

#include <algorithm>
#include <vector>

#include "common/hex.hpp"

namespace ovrim::common {

namespace {

constexpr std::size_t kIpv6Groups = 8;
constexpr std::size_t kMaxGroupDigits = 4;

// One decimal part of a dotted-decimal address: 1 to 3 digits, no leading zero, at most 255.
std::optional<std::uint8_t> parse_ipv4_part(std::string_view part) {
  // The length limit comes first, so the sum below stays at 999 or less and cannot overflow before
  // the range check.
  if (part.empty() || part.size() > 3) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint16_t> parse_group(std::string_view group) {
  // Four digits give at most 0xffff, so the final cast loses nothing. An empty piece, as left by a
  // stray leading or trailing colon, is refused here.
  if (group.empty() || group.size() > kMaxGroupDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : group) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// Reads colon-separated groups; the last piece may be a dotted IPv4 tail (two groups) when
// `allow_ipv4_tail`. An empty text is zero groups.
bool parse_groups(std::string_view text, bool allow_ipv4_tail, std::vector<std::uint16_t>& out) {
  // Lets "::", "1::" and "::1" work, where one or both sides of the gap are empty. Without a gap
  // the caller's demand for eight groups refuses the empty text.
  if (text.empty()) return true;
  // The bound only stops long input early. `out` can still end with nine or ten entries and a true
  // result, so the caller must check the count before copying.
  while (out.size() <= kIpv6Groups) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_ipv4_tail &&
        piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(piece);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    const auto group = parse_group(piece);
    if (!group) return false;
    out.push_back(*group);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
  return false;  // more groups than an address holds
}

void append_decimal(std::string& out, unsigned value) {
  if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
  // The second remainder keeps a zero in the middle: 105 / 10 is 10, and 10 % 10 writes the "0" of
  // "105".
  if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_group(std::string& out, std::uint16_t group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0x0fu;
    // Skips leading zeros but not the last digit, so 0x0db8 becomes "db8" and 0 becomes "0".
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    out.push_back(kLowerHexDigits[digit]);
  }
}

bool is_ipv4_mapped(const Ipv6Bytes& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

IpAddress IpAddress::v4(const Ipv4Bytes& b) {
  IpAddress out;
  out.family = IpFamily::kV4;
  // The other twelve bytes keep their zero initial value, which the defaulted equality relies on.
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::v6(const Ipv6Bytes& b) {
  IpAddress out;
  out.family = IpFamily::kV6;
  out.bytes = b;
  return out;
}

std::span<const std::uint8_t> IpAddress::octets() const {
  // The span points into this object, so it must not outlive the address.
  return {bytes.data(), family == IpFamily::kV4 ? std::size_t{4} : std::size_t{16}};
}

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  if (text.size() > kMaxIpv4TextLength) return std::nullopt;
  Ipv4Bytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == out.size();
    // A dot must follow each of the first three parts and none may follow the fourth. This one
    // test refuses both "1.2.3" and "1.2.3.4.5".
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = parse_ipv4_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    out[i] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != kIpv6Groups) return std::nullopt;
  } else {
    // Searching from gap + 1 also finds an overlapping match, so ":::" is refused as well as
    // "1::2::3".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // The part before the gap may not end in a dotted address, because an IPv4 tail stands only
    // for the last two groups.
    if (!parse_groups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parse_groups(text.substr(gap + 2), true, tail)) return std::nullopt;
    if (head.size() + tail.size() >= kIpv6Groups) return std::nullopt;  // "::" is 1+ groups
  }
  std::array<std::uint16_t, kIpv6Groups> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  Ipv6Bytes out{};
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // No text fits both readers, since IPv6 text needs a colon and IPv4 text cannot hold one.
  if (const auto v4 = parse_ipv4(text)) return IpAddress::v4(*v4);
  if (const auto v6 = parse_ipv6(text)) return IpAddress::v6(*v6);
  return std::nullopt;
}

std::string format_ipv4(const Ipv4Bytes& address) {
  std::string out;
  out.reserve(kMaxIpv4TextLength);
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out.push_back('.');
    append_decimal(out, address[i]);
  }
  return out;
}

std::string format_ipv6(const Ipv6Bytes& address) {
  if (is_ipv4_mapped(address)) {
    return "::ffff:" + format_ipv4({address[12], address[13], address[14], address[15]});
  }
  std::array<std::uint16_t, kIpv6Groups> groups{};
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  }
  // The first longest run of at least two zero groups.
  std::size_t best_start = kIpv6Groups;
  // Starting at 1 with a strict comparison below skips single zero groups and keeps the first of
  // equal runs. If no run qualifies, best_start stays at 8, which the writing loop never reaches.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < kIpv6Groups;) {
    std::size_t j = i;
    while (j < kIpv6Groups && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += best_length - 1;
      continue;
    }
    // No colon is added right after "::". For 2001:db8:0:0:1:0:0:1 the run starts at group 2,
    // giving "2001:db8::" and then "1:0:0:1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_group(out, groups[i]);
  }
  return out;
}

std::string format_ip(const IpAddress& address) {
  if (address.family == IpFamily::kV4) {
    return format_ipv4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  return format_ipv6(address.bytes);
}

}  // namespace ovrim::common
