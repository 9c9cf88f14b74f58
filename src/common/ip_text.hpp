#pragma once
// IPv4 and IPv6 addresses and their text forms. Reading is strict and knows no zone, prefix
// length or white space; writing gives one canonical text per address (dotted decimal for IPv4,
// RFC 5952 for IPv6), produced here rather than by the C library, whose IPv6 output differs
// from RFC 5952 for some addresses (it writes "::1.2.3.4" where RFC 5952 asks for "::102:304").

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovrim::common {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

enum class IpFamily : std::uint8_t { kV4, kV6 };

// An address of either family, in network byte order. An IPv4 address uses the first four bytes;
// the others stay zero, so equality compares only meaningful bytes.
struct IpAddress {
  IpFamily family = IpFamily::kV4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(const Ipv4Bytes& b);
  static IpAddress v6(const Ipv6Bytes& b);
  // The 4 or 16 bytes of the address.
  std::span<const std::uint8_t> octets() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The longest valid dotted-decimal text ("255.255.255.255").
inline constexpr std::size_t kMaxIpv4TextLength = 15;

// Exactly four decimal parts of 0 to 255 joined by ".", at most 15 characters. A part with a
// leading zero ("01") is refused: some platform parsers read such a part as octal, so the same
// text would name another address there.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);

// Every standard text form: eight groups of 1 to 4 hexadecimal digits in either case, one "::"
// standing for one or more zero groups, and a dotted-decimal IPv4 tail in place of the last two
// groups. No zone ("%"), no prefix length ("/"), no brackets.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);

// An IPv4 text, else an IPv6 text.
std::optional<IpAddress> parse_ip(std::string_view text);

std::string format_ipv4(const Ipv4Bytes& address);
// RFC 5952: lower-case groups without leading zeros; the longest run of two or more zero groups
// (the first of equally long runs) written as "::"; IPv4-mapped addresses as "::ffff:a.b.c.d".
std::string format_ipv6(const Ipv6Bytes& address);
std::string format_ip(const IpAddress& address);

}  // namespace ovrim::common
