#pragma once
// What a TUN device puts into the system's tables, computed the same way on every system: the
// kernel name a device gets for its alias, and the routes that send everything but the excluded
// blocks into the tunnel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_text.hpp"

namespace ovrim::platform::tun {

// An address block; host bits below the length are zero when it is a route.
struct Prefix {
  common::IpAddress address;
  std::uint8_t length = 0;

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Linux names a device with at most 15 bytes and no white space, slash or colon; the product's
// interface names ("OvrimVPN " and 12 hexadecimal digits) do not fit. A name that is a valid kernel
// name is kept; any other gets "ovr" and 12 lower-case hexadecimal digits of a 64-bit FNV-1a digest
// of the name. The name itself becomes the device's alias, which every lookup by name reads.
std::string kernel_name_for(std::string_view name);
bool is_valid_kernel_name(std::string_view name);

// The fewest blocks of `family` that together hold every address except those inside one of the
// `excluded` blocks (blocks of the other family are ignored). Never a block of length 0: the
// whole space comes as its two halves, so the system's own default route stays as it is and the
// tunnel's halves win by being longer. Ordered by address.
std::vector<Prefix> routes_excluding(common::IpFamily family, const std::vector<Prefix>& excluded);

}  // namespace ovrim::platform::tun
