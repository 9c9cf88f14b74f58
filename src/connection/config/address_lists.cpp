/*
 * Parses and compares address prefixes and builds the two prefix lists used by the configuration
 * document. All the bit work counts from the top bit of the first byte, so one set of helpers
 * serves both families. The exclusion list starts from fixed ranges and then splits a private
 * block into the pieces that leave the tunnel prefix out. The non-public list repeats its IPv4
 * ranges in NAT64 form. Entries come out in a fixed order, which the tests compare exactly.
 */
#include "connection/config/address_lists.hpp"

#include <array>
#include <charconv>

namespace ovrim::connection {

namespace {

constexpr std::array<std::string_view, 7> kExcludedV4 = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
    "169.254.0.0/16", "192.168.0.0/16", "224.0.0.0/3"};
constexpr std::string_view kPrivateV4Block = "172.16.0.0/12";
constexpr std::array<std::string_view, 3> kExcludedV6 = {"::1/128", "fe80::/10", "ff00::/8"};
constexpr std::string_view kUniqueLocalV6Block = "fc00::/7";

constexpr std::array<std::string_view, 13> kNonPublicV4 = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"};
constexpr std::array<std::string_view, 3> kNonPublicV6 = {"2001::/23", "2001:db8::/32",
                                                          "2002::/16"};

// Index 0 is the most significant bit of byte 0; index 12 is the bit worth 8 in byte 1.
bool bit_at(const common::IpAddress& a, unsigned index) {
  return ((a.bytes[index / 8] >> (7 - index % 8)) & 1) != 0;
}

void flip_bit(common::IpAddress& a, unsigned index) {
  a.bytes[index / 8] = static_cast<std::uint8_t>(a.bytes[index / 8] ^ (0x80u >> (index % 8)));
}

// The address with every bit from `keep` on cleared.
common::IpAddress truncated(common::IpAddress a, unsigned keep) {
  // Runs to bit 128 for IPv4 too, so it relies on 16 bytes of storage whatever the family.
  for (unsigned i = keep; i < 128; ++i) {
    if (bit_at(a, i)) flip_bit(a, i);
  }
  return a;
}

std::string prefix_text(const common::IpAddress& a, unsigned length) {
  return common::format_ip(a) + "/" + std::to_string(length);
}

// The parts of `outer` that do not overlap the first `inner_length` bits of `inner`: for every
// length L after the outer one, the network that agrees with `inner` in the first L-1 bits and
// differs in bit L. An `inner` outside `outer` leaves `outer` whole.
void append_without(std::vector<std::string>& out, const IpPrefix& outer,
                    const common::IpAddress& inner, unsigned inner_length) {
  if (!prefix_contains(outer, inner)) {
    out.push_back(prefix_text(outer.address, outer.length));
    return;
  }
  for (unsigned length = outer.length + 1u; length <= inner_length; ++length) {
    common::IpAddress sibling = truncated(inner, length);
    flip_bit(sibling, length - 1);
    out.push_back(prefix_text(sibling, length));
  }
}

void append_hex16(std::string& out, unsigned value) {
  // Eight characters hold any 32-bit value in hexadecimal, so the conversion cannot run out of
  // room. Leading zeros are not written.
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, r.ptr);
}

// "64:ff9b::" + upper 16 bits + ":" + lower 16 bits + "/" + (length + 96).
std::string nat64_text(const IpPrefix& v4) {
  const auto& b = v4.address.bytes;
  std::string out = "64:ff9b::";
  append_hex16(out, (static_cast<unsigned>(b[0]) << 8) | b[1]);
  out.push_back(':');
  append_hex16(out, (static_cast<unsigned>(b[2]) << 8) | b[3]);
  out.push_back('/');
  out += std::to_string(v4.length + 96u);
  return out;
}

// Meant for the constants above: value() throws std::bad_optional_access when the text does not
// parse.
IpPrefix must_parse(std::string_view text) { return parse_prefix(text).value(); }

}  // namespace

std::optional<IpPrefix> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = common::parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  unsigned length = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars takes no sign for an unsigned type and stops at the first non-digit, so the end
  // check is what rejects "8 " or "08x". Overflow is reported through ec.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // The range check must precede the narrowing to one byte below, where 256 would become 0.
  if (length > (address->family == common::IpFamily::kV4 ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*address, static_cast<std::uint8_t>(length)};
}

bool prefix_contains(const IpPrefix& prefix, const common::IpAddress& address) {
  if (prefix.address.family != address.family) return false;
  // Length 0 compares no bits, so it matches every address of the same family.
  for (unsigned i = 0; i < prefix.length; ++i) {
    if (bit_at(prefix.address, i) != bit_at(address, i)) return false;
  }
  return true;
}

const IpPrefix& tunnel_prefix_v4() {
  // Parsed once, on the first call; initialization of a local static is thread-safe.
  static const IpPrefix p = must_parse(kTunnelPrefixV4);
  return p;
}

const IpPrefix& tunnel_prefix_v6() {
  static const IpPrefix p = must_parse(kTunnelPrefixV6);
  return p;
}

std::vector<std::string> route_exclusion_list(bool ipv6) {
  std::vector<std::string> out(kExcludedV4.begin(), kExcludedV4.end());
  const IpPrefix& tunnel4 = tunnel_prefix_v4();
  append_without(out, must_parse(kPrivateV4Block), tunnel4.address, tunnel4.length);
  if (ipv6) {
    out.insert(out.end(), kExcludedV6.begin(), kExcludedV6.end());
    // Only the tunnel prefix's first 16-bit group is cut out of fc00::/7.
    append_without(out, must_parse(kUniqueLocalV6Block), tunnel_prefix_v6().address, 16);
  }
  return out;
}

std::vector<std::string> non_public_list() {
  std::vector<std::string> out(kNonPublicV4.begin(), kNonPublicV4.end());
  // A second pass, so the NAT64 forms follow the whole IPv4 block in the same order.
  for (std::string_view text : kNonPublicV4) out.push_back(nat64_text(must_parse(text)));
  out.insert(out.end(), kNonPublicV6.begin(), kNonPublicV6.end());
  return out;
}

}  // namespace ovrim::connection
