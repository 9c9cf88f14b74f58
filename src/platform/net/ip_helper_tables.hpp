#pragma once
// The three IP Helper tables of the diagnostics network snapshot, row by row with only the fields
// the snapshot keeps: the interface table (GetIfTable2), the unicast address table and the route
// table (GetUnicastIpAddressTable and GetIpForwardTable2, both families in one table).
//
// Windows reads the tables themselves and frees them with FreeMibTable. The Linux stand-in reads
// rtnetlink in the calling thread's network namespace: the interface name is the alias and the
// description, the type and operational status are the Windows numbers, the administrative status
// is 1 (up) or 2 (down) from the interface's up flag, the counters are the kernel's 64-bit link
// statistics (dropped packets stand for discards); an IPv4 address of a link reports its
// preferred state, a tentative, deprecated or duplicate IPv6 address its own; the routes are those
// of the main table, a route without a destination is the default route of its family, and its
// protocol is the kernel's protocol number. Nothing here is turned into text: the snapshot does
// that above the seam.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net {

// Units of an interface's alias and description (IF_MAX_STRING_SIZE + 1).
inline constexpr std::size_t kIfStringUnits = 257;

struct IfTableRow {
  std::uint32_t interface_index = 0;
  std::array<char16_t, kIfStringUnits> alias{};
  std::array<char16_t, kIfStringUnits> description{};
  std::uint32_t type = 0;
  std::int32_t oper_status = 0;
  std::int32_t admin_status = 0;
  std::uint32_t mtu = 0;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_errors = 0;
  std::uint64_t out_errors = 0;
  std::uint64_t in_discards = 0;
  std::uint64_t out_discards = 0;
};

struct UnicastTableRow {
  std::uint32_t interface_index = 0;
  RawSocketAddress address;
  std::uint8_t on_link_prefix_length = 0;
  std::int32_t dad_state = 0;
  bool skip_as_source = false;
};

struct ForwardTableRow {
  std::uint32_t interface_index = 0;
  RawSocketAddress destination;
  std::uint8_t prefix_length = 0;
  RawSocketAddress next_hop;
  std::uint32_t metric = 0;
  std::int32_t protocol = 0;
};

// What one table call gave: the system's result code and, on success, the rows; a success that
// handed over no table has no rows.
template <class Row>
struct TableRead {
  Win32Error result = kErrorSuccess;
  std::optional<std::vector<Row>> rows;
};

class IpHelperTables {
 public:
  virtual ~IpHelperTables() = default;
  virtual TableRead<IfTableRow> interface_table() = 0;
  virtual TableRead<UnicastTableRow> unicast_address_table() = 0;
  virtual TableRead<ForwardTableRow> route_table() = 0;
};

IpHelperTables& system_ip_helper_tables();

}  // namespace ovrim::platform::net
