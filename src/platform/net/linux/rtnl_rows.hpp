#pragma once
// The rows of the kernel's link, address and route tables as rtnetlink reports them, read from
// one message each, and their translation into the numbers the Windows tables use. A message too
// short for its header or with an attribute too short for its type reads as nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/net_tables.hpp"
#include "platform/netlink/linux/netlink.hpp"

namespace ovrim::platform::net::linux_impl {

struct LinkRow {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t arp_type = 0;
  std::uint32_t flags = 0;     // IFF_*
  std::uint8_t operstate = 0;  // IF_OPER_*
  std::uint32_t mtu = 0;
  std::uint64_t received_octets = 0;
  std::uint64_t sent_octets = 0;
  std::uint64_t receive_errors = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_dropped = 0;
  std::uint64_t send_dropped = 0;
};

struct AddressRow {
  std::uint32_t index = 0;
  RawSocketAddress address;
  std::uint8_t prefix_length = 0;
  std::uint32_t flags = 0;  // IFA_F_*
};

struct NextHop {
  std::uint32_t index = 0;
  RawSocketAddress gateway;  // family unspecified when the hop is on-link
};

struct KernelRoute {
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::uint8_t prefix_length = 0;
  std::uint32_t table = 0;
  std::uint8_t type = 0;      // RTN_*
  std::uint8_t protocol = 0;  // RTPROT_*
  RawSocketAddress destination;
  RawSocketAddress source;  // RTA_PREFSRC
  std::uint32_t metric = 0;
  std::vector<NextHop> hops;  // one, or those of a multipath route
};

std::optional<LinkRow> read_link(const netlink::Message& message);
std::optional<AddressRow> read_address(const netlink::Message& message);
std::optional<KernelRoute> read_route(const netlink::Message& message);

// The Windows numbers for what Linux reports.
std::uint32_t oper_status_of(const LinkRow& link);
std::uint32_t if_type_of(std::uint16_t arp_type);
std::uint32_t dad_state_of(std::uint32_t address_flags);
std::uint64_t luid_of(std::uint32_t index);
// The interface index a LUID of `luid_of` was made from.
std::uint32_t index_of_luid(std::uint64_t luid);

// A kernel error number as the Windows number its IP Helper counterpart would give.
Win32Error route_error(int error_number);

}  // namespace ovrim::platform::net::linux_impl
