/*
 * Decides whether the values of a connection attempt may be used, and classifies the addresses and
 * interface names that these decisions rest on. validate_attempt runs the profile checks for every
 * kind and then the one check that belongs to the kind; the first rule that fails ends the run,
 * and its detail text tells which one it was. Addresses pass through one literal parser and are
 * then judged by prefix tables that are parsed once, on first use. Nothing here changes its input
 * or keeps state besides those tables.
 */
#include "connection/config/profile_checks.hpp"

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "connection/config/address_lists.hpp"
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::connection {

namespace {

constexpr std::size_t kKeyBytes = 32;
// Must stay lower case: the comparison folds only the name under test, not this word.
constexpr std::string_view kTunnelWord = "ovrimvpn";
constexpr std::size_t kTunnelSuffixDigits = 12;

// IPv4 ranges that are never public beyond the first-octet rules.
constexpr std::array<std::string_view, 9> kNonPublicV4Ranges = {
    "100.64.0.0/10",  "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",  "192.0.2.0/24",
    "192.168.0.0/16", "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24"};
constexpr std::string_view kGlobalUnicastV6 = "2000::/3";
// 2001::/23 ends at 2001:1ff:ffff and so on, so 2001:200::1 is already outside it and counts as
// public.
constexpr std::array<std::string_view, 3> kNonPublicV6Ranges = {"2001::/23", "2001:db8::/32",
                                                                "2002::/16"};
constexpr std::string_view kMappedV6 = "::ffff:0:0/96";
constexpr std::string_view kNat64V6 = "64:ff9b::/96";

// Callers see the same code for every refusal; only the detail differs.
common::Error refused(std::string_view detail) {
  return common::make_error(kInvalidConfiguration, detail);
}

template <std::size_t N>
std::vector<IpPrefix> parse_all(const std::array<std::string_view, N>& texts) {
  std::vector<IpPrefix> out;
  // value() takes for granted that the text parses, so a new table entry must be a well-formed
  // prefix.
  for (auto t : texts) out.push_back(parse_prefix(t).value());
  return out;
}

bool in_any(const std::vector<IpPrefix>& prefixes, const common::IpAddress& a) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&a](const IpPrefix& p) { return prefix_contains(p, a); });
}

// Also true for an empty buffer, so callers compare the size first.
bool all_zero(const common::SecretBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_public_v4(const common::IpAddress& a) {
  static const std::vector<IpPrefix> ranges = parse_all(kNonPublicV4Ranges);
  const std::uint8_t first = a.bytes[0];
  if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
  return !in_any(ranges, a);
}

// A literal only, as the whole text: IPv4 first, then IPv6.
std::optional<common::IpAddress> ip_literal(std::string_view text) {
  return common::parse_ip(text);
}

bool is_public_server(std::string_view text) {
  const auto address = ip_literal(text);
  return address && is_public_address(*address);
}

// Neither unspecified, loopback nor multicast: 0.0.0.0, 127/8 and 224/4 up to 239, or ::, ::1
// and ff00::/8. The same rules serve the tunnel's own addresses and its DNS servers.
bool is_assignable(const common::IpAddress& a) {
  if (a.family == common::IpFamily::kV4) {
    const std::uint8_t first = a.bytes[0];
    return a != common::IpAddress{} && first != 127 && !(first >= 224 && first <= 239);
  }
  // With the first 15 bytes zero, a last byte of 0 is :: and 1 is ::1; ::2 passes.
  const bool low_zero =
      std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return !(low_zero && a.bytes[15] <= 1) && a.bytes[0] != 0xff;
}

// Plain ASCII ranges, unlike std::isalnum, do not depend on the locale and are well defined for
// negative char values.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_label(std::string_view label) {
  // The empty case has to leave first, since front() and back() need at least one character.
  if (label.empty() || label.size() > kMaxServerNameLabel) return false;
  if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// A plain DNS name of at least two labels; the label rules keep every byte ASCII.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxServerNameBytes || ip_literal(name)) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    // Empty labels need no rule of their own. In "example.com." the last dot is at 11, so start
    // becomes 12, the text's size; substr gives an empty label there and valid_label refuses it.
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool valid_short_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxShortIdLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

common::Status check_reality_key(std::string_view text) {
  // 32 bytes are 256 bits: 42 symbols of 6 bits and a 43rd carrying the last 4, with one optional
  // "=" as the 44th character. 42 symbols and "==" also have length 44, but hold only 31 bytes and
  // fail below.
  if (text.size() != 43 && text.size() != 44) return refused("REALITY key length");
  // Only the padding must be canonical here; unused low bits of the last symbol are not checked.
  const auto bytes = common::base64url_decode_secret(text, common::Base64Bits::kIgnoreUnusedBits);
  if (!bytes || bytes->size() != kKeyBytes || all_zero(*bytes)) return refused("REALITY key");
  return {};
}

common::Status check_tunnel_addresses(const pipe::Profile& p) {
  const auto v4 = common::IpAddress::v4(p.ipv4_address);
  const auto v6 = common::IpAddress::v6(p.ipv6_address);
  if (!is_assignable(v4)) return refused("ipv4Address");
  if (!is_assignable(v6)) return refused("ipv6Address");
  if (in_tunnel_prefixes(v4) || in_tunnel_prefixes(v6)) return refused("tunnel address overlap");
  return {};
}

}  // namespace

common::Result<common::SecretBytes> decode_key32(std::string_view text) {
  // Canonical decoding allows one text per key, so the same key cannot arrive in two spellings.
  auto bytes = common::base64_decode_secret(text, common::Base64Bits::kCanonical);
  if (!bytes || bytes->size() != kKeyBytes || all_zero(*bytes)) return refused("key");
  return std::move(*bytes);
}

common::Status validate_wireguard_profile(const pipe::Profile& p) {
  if (!decode_key32(p.server_public_key)) return refused("serverPublicKey");
  if (!is_public_server(p.endpoint_address)) return refused("endpointAddress");
  if (p.endpoint_port == 0) return refused("endpointPort");
  if (p.mtu < kMinTunnelMtu || p.mtu > kMaxTunnelMtu) return refused("mtu");
  // Only zero values are refused; the expiry is not compared with the current time.
  if (p.revision == 0 || p.device_id == common::Uuid{} || p.lease_expires_at == 0) {
    return refused("revision, deviceID or leaseExpiresAt");
  }
  // An absent seed and a seed of 0 both pass.
  if (p.handshake_seed && *p.handshake_seed > kMaxHandshakeSeed) return refused("handshakeSeed");
  if (auto s = check_tunnel_addresses(p); !s) return s;
  if (p.dns_servers.size() < kMinDnsServers || p.dns_servers.size() > kMaxDnsServers ||
      !std::all_of(p.dns_servers.begin(), p.dns_servers.end(), is_assignable)) {
    return refused("dnsServers");
  }
  return {};
}

common::Status validate_vless_profile(const pipe::VlessProfile& v) {
  if (auto s = check_reality_key(v.public_key); !s) return s;
  const auto server = ip_literal(v.server_address);
  if (!server || !is_public_address(*server) || in_tunnel_prefixes(*server)) {
    return refused("serverAddress");
  }
  if (v.server_port == 0) return refused("serverPort");
  if (!valid_server_name(v.server_name)) return refused("serverName");
  if (!valid_short_id(v.short_id)) return refused("shortId");
  if (v.uuid == common::Uuid{}) return refused("uuid");
  // Flow and fingerprint are compared byte for byte, so a different letter case is refused.
  if (v.flow != kVlessFlow) return refused("flow");
  if (v.fingerprint != kVlessFingerprint) return refused("fingerprint");
  if (v.lease_expires_at == 0) return refused("leaseExpiresAt");
  return {};
}

common::Status validate_attempt(const AttemptConfig& attempt) {
  // Applies to vlessReality as well: a good lease does not make up for a bad profile.
  if (auto s = validate_wireguard_profile(attempt.profile); !s) return s;
  switch (attempt.kind) {
    case AdapterKind::wireGuardUserspace:
    case AdapterKind::wireGuardGo:
      if (!decode_key32(attempt.private_key.view())) return refused("private key");
      return {};
    case AdapterKind::wireGuardNt:
      if (!is_tunnel_interface_name(attempt.nt_adapter_name)) return refused("NT adapter name");
      return {};
    case AdapterKind::vlessReality:
      if (!attempt.vless) return refused("VLESS lease missing");
      return validate_vless_profile(*attempt.vless);
  }
  // Reached only when the kind holds a value outside the enumerators, since each case above
  // returns.
  return refused("adapter kind");
}

common::Result<common::IpAddress> attempt_server_address(const AttemptConfig& attempt) {
  // A view into the attempt, parsed before the function returns. Only the literal form is checked
  // here; whether the address is public is left to the validators.
  std::string_view text = attempt.profile.endpoint_address;
  if (attempt.kind == AdapterKind::vlessReality) {
    if (!attempt.vless) return refused("VLESS lease missing");
    text = attempt.vless->server_address;
  }
  const auto address = ip_literal(text);
  if (!address) return refused("server address");
  return *address;
}

bool is_public_address(const common::IpAddress& a) {
  if (a.family == common::IpFamily::kV4) return is_public_v4(a);
  static const IpPrefix mapped = parse_prefix(kMappedV6).value();
  static const IpPrefix nat64 = parse_prefix(kNat64V6).value();
  static const IpPrefix global = parse_prefix(kGlobalUnicastV6).value();
  static const std::vector<IpPrefix> ranges = parse_all(kNonPublicV6Ranges);
  if (prefix_contains(mapped, a) || prefix_contains(nat64, a)) {
    return is_public_v4(
        common::IpAddress::v4({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]}));
  }
  return prefix_contains(global, a) && !in_any(ranges, a);
}

bool in_tunnel_prefixes(const common::IpAddress& a) {
  return prefix_contains(tunnel_prefix_v4(), a) || prefix_contains(tunnel_prefix_v6(), a);
}

namespace {

bool is_tunnel_name_text(std::string_view name) {
  auto word_matches = [](std::string_view w) {
    // The four-iterator form of std::equal compares lengths too, so it never reads past the
    // shorter text. Adding 32 turns an ASCII capital into its small letter.
    return std::equal(w.begin(), w.end(), kTunnelWord.begin(), kTunnelWord.end(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  };
  if (name.size() == kTunnelWord.size()) return word_matches(name);
  // 8 letters, one space and 12 digits make 21 characters; with the length fixed, the indexing
  // below stays in range.
  if (name.size() != kTunnelWord.size() + 1 + kTunnelSuffixDigits) return false;
  if (!word_matches(name.substr(0, kTunnelWord.size())) || name[kTunnelWord.size()] != ' ') {
    return false;
  }
  const std::string_view digits = name.substr(kTunnelWord.size() + 1);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return common::hex_digit_value(c) >= 0; });
}

}  // namespace

bool is_tunnel_interface_name(std::string_view name) {
  // A name of the right form is accepted without asking the system, even when no such interface
  // exists.
  if (is_tunnel_name_text(name)) return true;
  // The system's own name of one of our devices (Linux gives them a short kernel name) finds the
  // device, whose alias carries the product's name.
  const auto lookup = platform::tun::find_interface(name);
  // An alias equal to the name has already failed the text test above, so it is not tested again.
  // A failed lookup gives false.
  return lookup.found && lookup.found->alias != name && is_tunnel_name_text(lookup.found->alias);
}

}  // namespace ovrim::connection
