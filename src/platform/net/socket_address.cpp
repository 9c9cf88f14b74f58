/*
 * Converts between the project's IP address type and the raw form the network tables carry, in
 * both directions; a raw value that fits neither family comes back as no address.
 */
#include <algorithm>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net {

RawSocketAddress raw_socket_address(const common::IpAddress& address) {
  RawSocketAddress raw;
  const bool v4 = address.family == common::IpFamily::kV4;
  raw.family = v4 ? kFamilyV4 : kFamilyV6;
  raw.length = v4 ? kSocketAddressV4Length : kSocketAddressV6Length;
  const auto octets = address.octets();
  std::copy(octets.begin(), octets.end(), raw.bytes.begin());
  return raw;
}

std::optional<common::IpAddress> ip_of(const RawSocketAddress& raw) {
  // The length is a minimum: a longer raw address still converts, while a shorter one is rejected
  // because its bytes may be unset.
  if (raw.family == kFamilyV4 && raw.length >= kSocketAddressV4Length) {
    return common::IpAddress::v4({raw.bytes[0], raw.bytes[1], raw.bytes[2], raw.bytes[3]});
  }
  if (raw.family == kFamilyV6 && raw.length >= kSocketAddressV6Length) {
    common::Ipv6Bytes b{};
    std::copy(raw.bytes.begin(), raw.bytes.end(), b.begin());
    return common::IpAddress::v6(b);
  }
  return std::nullopt;
}

}  // namespace ovrim::platform::net
