/*
 * Answers the three table calls from rtnetlink dumps. Each dump uses a fresh socket and hands its
 * messages to a reader that makes rows of them, which the table methods then convert into the
 * table's own row type. The error of a dump is passed on without rows, so a caller gets a whole
 * table or none. The table object holds no state, so calls do not depend on one another.
 */
#include <net/if.h>

#include <cerrno>

#include "platform/net/ip_helper_tables.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "platform/netlink/linux/netlink.hpp"

namespace ovrim::platform::net {

namespace {

using namespace linux_impl;
namespace nl = platform::netlink;

constexpr int kDumpTries = 3;

// Every row of one dump: the rows, or the Windows error (a malformed message gives
// kErrorInvalidData).
template <class Row, class Read>
TableRead<Row> dump_rows(std::uint16_t type, std::uint8_t family, Read read) {
  TableRead<Row> out;
  nl::Socket socket;
  if (const int e = nl::Socket::open(socket); e != 0) {
    out.result = route_error(e);
    return out;
  }
  // Rows and the malformed flag are local to an attempt, so a repeated dump starts from nothing
  // and cannot mix the rows of two passes.
  for (int attempt = 1;; ++attempt) {
    std::vector<Row> rows;
    bool malformed = false;
    nl::Request request(type, 0);
    rtgenmsg header{};
    header.rtgen_family = family;
    request.fixed(header);
    const int error = socket.dump(request, [&](const nl::Message& m) {
      if (auto row = read(m)) {
        rows.push_back(std::move(*row));
      } else {
        malformed = true;
      }
    });
    // An interrupted dump shows as EINTR. The first two are asked again; the third is reported
    // through route_error like any other error.
    if (error == EINTR && attempt < kDumpTries) continue;
    if (error != 0) {
      out.result = route_error(error);
    } else if (malformed) {
      // One unreadable message fails the whole table even if other rows were read, since a partial
      // list would look complete.
      out.result = kErrorInvalidData;
    } else {
      out.rows = std::move(rows);
    }
    return out;
  }
}

// Addresses and routes are asked per family: some kernels answer an unspecified family with IPv4
// only.
template <class Row, class Read>
TableRead<Row> both_families(std::uint16_t type, Read read) {
  auto v4 = dump_rows<Row>(type, AF_INET, read);
  // Rows are set only on success, so their absence marks the failure; the IPv6 dump is then not
  // made.
  if (!v4.rows) return v4;
  auto v6 = dump_rows<Row>(type, AF_INET6, read);
  if (!v6.rows) return v6;
  v4.rows->insert(v4.rows->end(), v6.rows->begin(), v6.rows->end());
  return v4;
}

template <std::size_t N>
void copy_units(std::string_view text, std::array<char16_t, N>& out) {
  // Interface names are ASCII on Linux; any other byte stands as itself below U+0100.
  const std::size_t n = std::min(text.size(), N);
  // The cast to unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9 where
  // char is signed. Units past the text keep the value the caller gave them, here zero.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
}

// The all-zero address of a family, used where the kernel leaves out a destination or a gateway,
// so that the row still tells which family it belongs to.
RawSocketAddress zero_address(std::uint8_t family) {
  RawSocketAddress raw;
  raw.family = family == AF_INET6 ? kFamilyV6 : kFamilyV4;
  raw.length = family == AF_INET6 ? kSocketAddressV6Length : kSocketAddressV4Length;
  return raw;
}

class LinuxIpHelperTables final : public IpHelperTables {
 public:
  TableRead<IfTableRow> interface_table() override {
    auto links = dump_rows<LinkRow>(RTM_GETLINK, AF_UNSPEC, read_link);
    TableRead<IfTableRow> out;
    out.result = links.result;
    if (!links.rows) return out;
    std::vector<IfTableRow> rows;
    for (const auto& link : *links.rows) {
      IfTableRow row;
      row.interface_index = link.index;
      copy_units(link.name, row.alias);
      copy_units(link.name, row.description);
      row.type = if_type_of(link.arp_type);
      row.oper_status = static_cast<std::int32_t>(oper_status_of(link));
      row.admin_status = (link.flags & IFF_UP) != 0 ? 1 : 2;
      row.mtu = link.mtu;
      row.in_octets = link.received_octets;
      row.out_octets = link.sent_octets;
      row.in_errors = link.receive_errors;
      row.out_errors = link.send_errors;
      row.in_discards = link.receive_dropped;
      row.out_discards = link.send_dropped;
      rows.push_back(row);
    }
    out.rows = std::move(rows);
    return out;
  }

  TableRead<UnicastTableRow> unicast_address_table() override {
    auto addresses = both_families<AddressRow>(RTM_GETADDR, read_address);
    TableRead<UnicastTableRow> out;
    out.result = addresses.result;
    if (!addresses.rows) return out;
    std::vector<UnicastTableRow> rows;
    for (const auto& a : *addresses.rows) {
      UnicastTableRow row;
      row.interface_index = a.index;
      row.address = a.address;
      row.on_link_prefix_length = a.prefix_length;
      row.dad_state = static_cast<std::int32_t>(dad_state_of(a.flags));
      row.skip_as_source = false;
      rows.push_back(row);
    }
    out.rows = std::move(rows);
    return out;
  }

  TableRead<ForwardTableRow> route_table() override {
    auto routes = both_families<KernelRoute>(RTM_GETROUTE, read_route);
    TableRead<ForwardTableRow> out;
    out.result = routes.result;
    if (!routes.rows) return out;
    std::vector<ForwardTableRow> rows;
    for (const auto& r : *routes.rows) {
      // The dump is not limited to one routing table, so entries of others, such as the local
      // table, are dropped here.
      if (r.table != RT_TABLE_MAIN) continue;
      // A multipath route gives one row per next hop: two hops give two rows that share
      // destination, prefix length and metric. A route without hops gives no row.
      for (const auto& hop : r.hops) {
        ForwardTableRow row;
        row.interface_index = hop.index;
        row.destination =
            r.destination.family == kFamilyUnspecified ? zero_address(r.family) : r.destination;
        row.prefix_length = r.prefix_length;
        row.next_hop =
            hop.gateway.family == kFamilyUnspecified ? zero_address(r.family) : hop.gateway;
        row.metric = r.metric;
        row.protocol = r.protocol;
        rows.push_back(row);
      }
    }
    out.rows = std::move(rows);
    return out;
  }
};

}  // namespace

IpHelperTables& system_ip_helper_tables() {
  // Built on first use; the language makes that initialization thread-safe.
  static LinuxIpHelperTables tables;
  return tables;
}

}  // namespace ovrim::platform::net
