#pragma once
// Address blocks ("address/length") and sets of them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip_text.hpp"

namespace ovrim::engine {

using common::IpAddress;
using common::IpFamily;

struct IpPrefix {
  IpAddress address;  // network address: host bits are zero
  std::uint8_t length = 0;

  // "address/length" with any standard text form of the address (so "64:ff9b::0:0/104" reads
  // like "64:ff9b::/104"); host bits below the length are cleared. No white space, no zone, and
  // the length in decimal without leading zeros, at most 32 or 128.
  static std::optional<IpPrefix> parse(std::string_view text);
  // The same text form for an interface's own address ("172.31.254.1/30"): the host bits stay,
  // so the value names the address and the length of its network.
  static std::optional<IpPrefix> parse_interface_address(std::string_view text);

  // True when `a` is of the prefix's family and inside it.
  bool contains(const IpAddress& a) const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

std::string format_prefix(const IpPrefix& p);

// An IPv4-mapped IPv6 address ("::ffff:a.b.c.d") as IPv4; any other address unchanged.
IpAddress unmap_address(const IpAddress& a);

// Addresses that are not global unicast: unspecified, loopback, link-local, private (RFC 1918,
// unique local), shared (100.64.0.0/10), multicast and the reserved IPv4 top block. IPv4-mapped
// addresses are judged as IPv4.
bool is_private_address(const IpAddress& a);

// A set of address blocks of both families, built once and then queried. Overlapping and adjacent
// blocks merge; lookups are a binary search.
class IpSet {
 public:
  void add(const IpPrefix& p);
  // Sorts and merges; call after the last add and before contains.
  void build();
  bool contains(const IpAddress& a) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  using V6 = std::array<std::uint8_t, 16>;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<V6, V6>> v6_;
};

}  // namespace ovrim::engine
