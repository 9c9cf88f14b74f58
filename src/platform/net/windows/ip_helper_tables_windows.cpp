// The IP Helper headers need winsock2 and windows before them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "platform/net/ip_helper_tables.hpp"

namespace ovrim::platform::net {

namespace {

// Tags the address with the project's own family constants and copies the address bytes unchanged,
// in network order. Port and scope id are dropped.
RawSocketAddress raw_of(const SOCKADDR_INET& address) {
  RawSocketAddress raw;
  if (address.si_family == AF_INET) {
    raw.family = kFamilyV4;
    raw.length = kSocketAddressV4Length;
    std::memcpy(raw.bytes.data(), &address.Ipv4.sin_addr, 4);
  } else if (address.si_family == AF_INET6) {
    raw.family = kFamilyV6;
    raw.length = kSocketAddressV6Length;
    std::memcpy(raw.bytes.data(), &address.Ipv6.sin6_addr, 16);
  } else {
    // Neither IP family: only the family number is kept, and length and bytes stay as
    // RawSocketAddress initialises them.
    raw.family = address.si_family;
  }
  return raw;
}

// Releases a table that the IP Helper API allocated when the scope ends. It must not be copied,
// since each copy would free the same pointer.
template <class Table>
struct TableFree {
  Table* table;
  ~TableFree() {
    if (table != nullptr) FreeMibTable(table);
  }
};

class WindowsIpHelperTables final : public IpHelperTables {
 public:
  TableRead<IfTableRow> interface_table() override {
    TableRead<IfTableRow> read;
    MIB_IF_TABLE2* table = nullptr;
    read.result = GetIfTable2(&table);
    // The guard is created before the result check so that every return below frees the table,
    // including the one taken when push_back or reserve throws. The rows are copied out by value,
    // so nothing returned points into the freed memory.
    TableFree<MIB_IF_TABLE2> free_table{table};
    // On failure the caller gets the Windows error in result, and rows is left as it was
    // constructed.
    if (read.result != NO_ERROR || table == nullptr) return read;
    std::vector<IfTableRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& r = table->Table[i];
      IfTableRow row;
      row.interface_index = r.InterfaceIndex;
      // The copy below takes the whole fixed array, with the terminating zero and whatever follows
      // it, so the two sizes must agree; a mismatch stops the build.
      static_assert(sizeof r.Alias / sizeof r.Alias[0] == kIfStringUnits);
      std::copy(std::begin(r.Alias), std::end(r.Alias), row.alias.begin());
      std::copy(std::begin(r.Description), std::end(r.Description), row.description.begin());
      row.type = r.Type;
      row.oper_status = static_cast<std::int32_t>(r.OperStatus);
      row.admin_status = static_cast<std::int32_t>(r.AdminStatus);
      row.mtu = r.Mtu;
      row.in_octets = r.InOctets;
      row.out_octets = r.OutOctets;
      row.in_errors = r.InErrors;
      row.out_errors = r.OutErrors;
      row.in_discards = r.InDiscards;
      row.out_discards = r.OutDiscards;
      rows.push_back(row);
    }
    read.rows = std::move(rows);
    return read;
  }

  TableRead<UnicastTableRow> unicast_address_table() override {
    TableRead<UnicastTableRow> read;
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    // AF_UNSPEC asks for IPv4 and IPv6 in one table; raw_of then tells the rows apart by family.
    read.result = GetUnicastIpAddressTable(AF_UNSPEC, &table);
    TableFree<MIB_UNICASTIPADDRESS_TABLE> free_table{table};
    if (read.result != NO_ERROR || table == nullptr) return read;
    std::vector<UnicastTableRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
      UnicastTableRow row;
      row.interface_index = r.InterfaceIndex;
      row.address = raw_of(r.Address);
      row.on_link_prefix_length = r.OnLinkPrefixLength;
      row.dad_state = static_cast<std::int32_t>(r.DadState);
      // BOOLEAN is a byte in Windows, so it is compared with FALSE to get a real bool.
      row.skip_as_source = r.SkipAsSource != FALSE;
      rows.push_back(row);
    }
    read.rows = std::move(rows);
    return read;
  }

  TableRead<ForwardTableRow> route_table() override {
    TableRead<ForwardTableRow> read;
    MIB_IPFORWARD_TABLE2* table = nullptr;
    // One read covers both families, as in unicast_address_table.
    read.result = GetIpForwardTable2(AF_UNSPEC, &table);
    TableFree<MIB_IPFORWARD_TABLE2> free_table{table};
    if (read.result != NO_ERROR || table == nullptr) return read;
    std::vector<ForwardTableRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = table->Table[i];
      ForwardTableRow row;
      row.interface_index = r.InterfaceIndex;
      row.destination = raw_of(r.DestinationPrefix.Prefix);
      row.prefix_length = r.DestinationPrefix.PrefixLength;
      row.next_hop = raw_of(r.NextHop);
      row.metric = r.Metric;
      row.protocol = static_cast<std::int32_t>(r.Protocol);
      rows.push_back(row);
    }
    read.rows = std::move(rows);
    return read;
  }
};

}  // namespace

IpHelperTables& system_ip_helper_tables() {
  // Built on the first call and shared by all callers. The class has no fields, so calls share no
  // state through it.
  static WindowsIpHelperTables tables;
  return tables;
}

}  // namespace ovrim::platform::net
