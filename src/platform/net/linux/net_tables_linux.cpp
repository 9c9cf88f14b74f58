/*
 * Lists network adapters, looks up routes and interfaces, and adds or removes routes over
 * rtnetlink. The listing runs its link, address and route dumps on one socket against a shared
 * byte budget, joins them by interface index, and adds DNS servers from a file and GUIDs from the
 * store. The other calls send one request, or two for a best route, each on a socket of its own,
 * and take a single answer or acknowledgement. Nothing but the listing bound is kept in the object
 * between calls.
 */
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "common/apps/unicode_lower.hpp"
#include "platform/net/linux/dns_servers_file.hpp"
#include "platform/net/linux/guid_store.hpp"
#include "platform/net/linux/linux_net_tables.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "platform/net/listing_buffer.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net {

namespace {

using namespace linux_impl;
namespace nl = platform::netlink;

// A dump the kernel restarted because its table changed meanwhile is asked again this often.
constexpr int kTableDumpTries = 3;

// The friendly name's UTF-16 units; bytes that are not UTF-8 become an unpaired surrogate, which
// the listing's name rule refuses.
std::u16string utf16_name(std::string_view name) {
  std::u16string out;
  while (!name.empty()) {
    const auto decoded = app_paths::decode_utf8(name);
    if (!decoded) return out + char16_t{0xD800};
    const char32_t cp = decoded->code_point;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper bits, 0x3D, give 0xD83D and the lower ten,
      // 0x200, give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    name.remove_prefix(decoded->length);
  }
  return out.substr(0, kFriendlyNameReadLimit);
}

bool ipv6_enabled(const std::string& name) {
  std::ifstream in("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  char c = 0;
  // If the file cannot be opened, get fails, so an interface without this setting counts as having
  // IPv6 disabled.
  return in.get(c) && c == '0';
}

// The whole of one dump, within the listing's byte bound: a reader of every message, or the
// Windows error (a truncated or malformed message is `kErrorInvalidData`).
class Dumper {
 public:
  Dumper(nl::Socket& socket, std::size_t budget) : socket_(socket), budget_(budget) {}

  template <class Row, class Read>
  SysResult<std::vector<Row>> rows(std::uint16_t type, std::uint8_t family, Read read) {
    for (int attempt = 1;; ++attempt) {
      std::vector<Row> out;
      std::size_t bytes = 0;
      bool malformed = false;
      nl::Request request(type, 0);
      rtgenmsg header{};
      header.rtgen_family = family;
      request.fixed(header);
      const int error = socket_.dump(request, [&](const nl::Message& m) {
        // Counted before the early return, even after a malformed message, so the total covers the
        // whole dump and one over the bound is reported as an overflow even if it also held a
        // malformed message.
        bytes += m.header->nlmsg_len;
        // Past the bound no further row is read or stored, which limits the memory a huge dump can
        // take.
        if (malformed || bytes > budget_) return;
        if (auto row = read(m)) {
          out.push_back(std::move(*row));
        } else {
          malformed = true;
        }
      });
      // The attempt's byte count is dropped with its rows, so an interrupted pass costs no budget.
      if (error == EINTR && attempt < kTableDumpTries) continue;
      if (error != 0) return Win32Failure{route_error(error)};
      if (bytes > budget_) return Win32Failure{kErrorBufferOverflow};
      if (malformed) return Win32Failure{kErrorInvalidData};
      // What this dump used is gone for the later ones: of 1000 bytes, a 300-byte link dump leaves
      // 700 for addresses and routes together.
      budget_ -= bytes;
      return out;
    }
  }

 private:
  nl::Socket& socket_;
  std::size_t budget_;
};

// Addresses must be read per family: the kernel answers an unspecified-family address dump
// with IPv4 only on some versions.
template <class Row, class Read>
SysResult<std::vector<Row>> both_families(Dumper& dumper, std::uint16_t type, Read read) {
  // Both families draw on the same budget, and a failure of either fails the whole read.
  auto v4 = dumper.rows<Row>(type, AF_INET, read);
  if (!v4.ok()) return v4;
  auto v6 = dumper.rows<Row>(type, AF_INET6, read);
  if (!v6.ok()) return v6;
  v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

bool is_unspecified(const RawSocketAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

nl::Request route_request(std::uint16_t type, std::uint16_t flags, const RouteRow& route) {
  nl::Request request(type, flags);
  rtmsg rt{};
  const auto destination = ip_of(route.destination);
  rt.rtm_family = destination && destination->family == common::IpFamily::kV6 ? AF_INET6 : AF_INET;
  rt.rtm_dst_len = route.prefix_length;
  rt.rtm_table = RT_TABLE_MAIN;
  // The kernel compares the protocol on a delete as well, so a route installed under another
  // protocol is not matched.
  rt.rtm_protocol = RTPROT_STATIC;
  // A next hop that is no IP address, or is all zeros, means an on-link route: it gets link scope
  // and no gateway attribute, while a real gateway gets universe scope.
  const bool via = ip_of(route.next_hop).has_value() && !is_unspecified(route.next_hop);
  rt.rtm_scope = via ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  request.fixed(rt);
  if (destination)
    request.attr(RTA_DST, destination->octets().data(), destination->octets().size());
  if (via) {
    const auto hop = *ip_of(route.next_hop);
    request.attr(RTA_GATEWAY, hop.octets().data(), hop.octets().size());
  }
  // The index wins over the LUID; with neither, no interface is named and the choice is left to
  // the kernel.
  if (route.interface_index != 0) {
    request.attr_u32(RTA_OIF, route.interface_index);
  } else if (route.luid != 0) {
    request.attr_u32(RTA_OIF, index_of_luid(route.luid));
  }
  request.attr_u32(RTA_PRIORITY, route.metric);
  return request;
}

class LinuxNetTables final : public NetTables {
 public:
  explicit LinuxNetTables(std::size_t listing_bytes) : listing_bytes_(listing_bytes) {}

  SysResult<std::vector<RawAdapter>> list_adapters() override {
    const char* root = std::getenv("OVRIM_ROOT");
    // Without a root there is no place for the GUID and DNS files, so the call fails before the
    // kernel is asked.
    if (root == nullptr || root[0] == '\0') return Win32Failure{kErrorPathNotFound};
    const std::filesystem::path folder = std::filesystem::path(root) / "network";
    nl::Socket socket;
    if (const int e = nl::Socket::open(socket); e != 0) return Win32Failure{route_error(e)};
    Dumper dumper(socket, listing_bytes_);
    // The three dumps are taken one after another, not as one snapshot. Links drive the result
    // below, so an address or gateway whose interface is not among them is left out.
    auto links = dumper.rows<LinkRow>(RTM_GETLINK, AF_UNSPEC, read_link);
    if (!links.ok()) return Win32Failure{links.error()};
    auto addresses = both_families<AddressRow>(dumper, RTM_GETADDR, read_address);
    if (!addresses.ok()) return Win32Failure{addresses.error()};
    auto routes = both_families<KernelRoute>(dumper, RTM_GETROUTE, read_route);
    if (!routes.ok()) return Win32Failure{routes.error()};

    std::map<std::uint32_t, std::vector<RawSocketAddress>> gateways;
    for (const auto& r : *routes) {
      // Only unicast default routes (prefix length 0) of the main table supply adapter gateways;
      // an on-link hop has no gateway and adds none.
      if (r.prefix_length != 0 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST) continue;
      for (const auto& hop : r.hops) {
        if (hop.gateway.family != kFamilyUnspecified) gateways[hop.index].push_back(hop.gateway);
      }
    }
    auto dns = read_dns_servers(folder / "dns-servers");
    std::vector<std::string> keys;
    for (const auto& link : *links) {
      // The gateways become part of this key, so a changed gateway leads to another network GUID,
      // while the adapter GUID, keyed by name alone, stays the same.
      std::string network = "network " + link.name;
      auto& own = gateways[link.index];
      std::vector<std::string> texts;
      for (const auto& g : own) texts.push_back(common::format_ip(*ip_of(g)));
      // Sorted and freed of repeats, so that the key depends neither on the order of the kernel's
      // routes nor on one gateway appearing in two of them.
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      for (const auto& t : texts) network += " " + t;
      keys.push_back("adapter " + link.name);
      // stored_guids refuses the whole call over one overlong key, so a long gateway list is cut
      // to the limit.
      keys.push_back(network.substr(0, kMaxGuidKeyBytes));
    }
    auto guids = stored_guids(folder / "adapter-guids", keys);
    if (!guids.ok()) return Win32Failure{guids.error()};

    std::vector<RawAdapter> adapters;
    for (std::size_t i = 0; i < links->size(); ++i) {
      const auto& link = (*links)[i];
      RawAdapter a;
      // Keys were pushed in pairs, so link i owns GUIDs 2i and 2i + 1: for i = 2, entry 4 is the
      // adapter's and entry 5 its network's. Both loops must walk the links in the same order.
      a.adapter_name = guid_adapter_name((*guids)[2 * i]);
      a.friendly_name = utf16_name(link.name);
      a.ipv4_index = link.index;
      a.ipv6_index = ipv6_enabled(link.name) ? link.index : 0;
      a.luid = luid_of(link.index);
      a.network_guid = guid_memory_layout((*guids)[2 * i + 1]);
      a.if_type = if_type_of(link.arp_type);
      a.oper_status = oper_status_of(link);
      for (const auto& address : *addresses) {
        if (address.index == link.index) {
          a.unicast.push_back({address.address, dad_state_of(address.flags)});
        }
      }
      // Taken as collected, in route order and with repeats; the sorting above touched only the
      // texts for the key.
      a.gateways = gateways[link.index];
      if (auto it = dns.find(link.name); it != dns.end()) a.dns_servers = it->second;
      adapters.push_back(std::move(a));
    }
    return adapters;
  }

  SysResult<std::uint32_t> best_interface(const common::IpAddress& destination) override {
    auto found = lookup(destination, 0, 0);
    if (!found.ok()) return Win32Failure{found.error()};
    // Index 0 names no interface, so an answer without a usable hop counts as no route.
    if (found->hops.empty() || found->hops[0].index == 0) return Win32Failure{kErrorNotFound};
    return found->hops[0].index;
  }

  SysResult<BestRoute> best_route(const common::IpAddress& destination,
                                  std::uint32_t interface_index) override {
    // The table entry that matched (its prefix and metric), then the route the kernel would use
    // (its interface, gateway and source address). Without the first, a lookup restricted to an
    // interface that has no route there would pass as on-link.
    auto matched = lookup(destination, interface_index, RTM_F_FIB_MATCH);
    if (!matched.ok()) return Win32Failure{matched.error()};
    auto used = lookup(destination, interface_index, 0);
    if (!used.ok()) return Win32Failure{used.error()};
    if (used->hops.empty() || used->hops[0].index == 0) return Win32Failure{kErrorNotFound};
    BestRoute best;
    best.route.interface_index = used->hops[0].index;
    best.route.luid = luid_of(best.route.interface_index);
    best.route.destination = matched->destination.family != kFamilyUnspecified
                                 ? matched->destination
                                 : raw_socket_address(destination);
    if (matched->prefix_length == 0) best.route.destination.bytes = {};
    best.route.prefix_length = matched->prefix_length;
    best.route.next_hop = used->hops[0].gateway;
    best.route.metric = matched->metric;
    best.source = used->source;
    return best;
  }

  SysResult<IpInterfaceRow> ip_interface(std::uint32_t interface_index,
                                         common::IpFamily family) override {
    // The link is queried to prove that the interface exists and to learn its name, which the IPv6
    // check needs. The row returned is a constant, so it carries nothing read from the kernel.
    auto link = link_row(interface_index);
    if (!link.ok()) return Win32Failure{link.error()};
    if (family == common::IpFamily::kV6 && !ipv6_enabled(link->name)) {
      return Win32Failure{kErrorNotFound};
    }
    return IpInterfaceRow{0};
  }

  SysResult<InterfaceRow> interface_row(std::uint32_t interface_index) override {
    auto link = link_row(interface_index);
    if (!link.ok()) return Win32Failure{link.error()};
    return InterfaceRow{oper_status_of(*link), link->mtu, link->received_octets, link->sent_octets};
  }

  Win32Error create_route(const RouteRow& route) override {
    // CREATE with EXCL makes the kernel refuse a route that already exists instead of replacing
    // it.
    auto request = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
    return acknowledged(request);
  }

  Win32Error delete_route(const RouteRow& route) override {
    // Built by the same function as a create, so the row has to describe the route as it was
    // added, metric and next hop included.
    auto request = route_request(RTM_DELROUTE, 0, route);
    return acknowledged(request);
  }

 private:
  std::size_t listing_bytes_;

  static Win32Error acknowledged(nl::Request& request) {
    nl::Socket socket;
    if (const int e = nl::Socket::open(socket); e != 0) return route_error(e);
    const int e = socket.request(request);
    return e == 0 ? kErrorSuccess : route_error(e);
  }

  // The one row the kernel answers `request` with, read by `read`; a missing or malformed answer
  // is `kErrorInvalidData`, and `missing` stands for the kernel's "no such device".
  template <class Row, class Read>
  static SysResult<Row> answer_of(nl::Request& request, std::uint16_t type, Read read,
                                  Win32Error missing) {
    nl::Socket socket;
    if (const int e = nl::Socket::open(socket); e != 0) return Win32Failure{route_error(e)};
    std::optional<Row> answer;
    bool malformed = false;
    const int e = socket.query(request, [&](const nl::Message& m) {
      // The first message of the wanted type decides: other types and later rows are skipped, and
      // once a read has failed nothing after it can take its place.
      if (answer || malformed || m.header->nlmsg_type != type) return;
      answer = read(m);
      malformed = !answer;
    });
    // ENODEV becomes kErrorNotFound for a route lookup but kErrorFileNotFound for a link, hence
    // the parameter.
    if (e != 0) return Win32Failure{e == ENODEV ? missing : route_error(e)};
    if (malformed || !answer) return Win32Failure{kErrorInvalidData};
    return *answer;
  }

  // One route lookup; `flags` go into the request's rtm_flags.
  static SysResult<KernelRoute> lookup(const common::IpAddress& destination,
                                       std::uint32_t interface_index, std::uint32_t flags) {
    nl::Request request(RTM_GETROUTE, 0);
    rtmsg rt{};
    rt.rtm_family = destination.family == common::IpFamily::kV4 ? AF_INET : AF_INET6;
    // A full-length prefix asks about one host address.
    rt.rtm_dst_len = destination.family == common::IpFamily::kV4 ? 32 : 128;
    rt.rtm_flags = flags;
    request.fixed(rt);
    request.attr(RTA_DST, destination.octets().data(), destination.octets().size());
    // Index 0 leaves the attribute out, so the lookup is not tied to an interface.
    if (interface_index != 0) request.attr_u32(RTA_OIF, interface_index);
    return answer_of<KernelRoute>(request, RTM_NEWROUTE, read_route, kErrorNotFound);
  }

  static SysResult<LinkRow> link_row(std::uint32_t interface_index) {
    nl::Request request(RTM_GETLINK, 0);
    ifinfomsg info{};
    info.ifi_index = static_cast<int>(interface_index);
    request.fixed(info);
    return answer_of<LinkRow>(request, RTM_NEWLINK, read_link, kErrorFileNotFound);
  }
};

}  // namespace

NetTables& system_net_tables() {
  // Shared by all callers: after construction the methods only read the bound, and sockets are
  // opened per call.
  static LinuxNetTables tables(kListingMaxBytes);
  return tables;
}

std::unique_ptr<NetTables> linux_impl::make_linux_net_tables(std::size_t listing_bytes) {
  return std::make_unique<LinuxNetTables>(listing_bytes);
}

}  // namespace ovrim::platform::net
