// The IP Helper headers need winsock2 and windows before them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/listing_buffer.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::platform::net {

namespace {

// Entries followed along one of the listing's chains at most; the buffer's own bound keeps real
// listings far below it, and a damaged chain cannot run on for ever.
constexpr std::size_t kMaxChainEntries = 65536;

// Reads a socket address of stated length without going past that length. Family and length are
// kept even when the address itself is too short to copy, so ip_of can judge the result later.
RawSocketAddress raw_from(const SOCKADDR* address, int length) {
  RawSocketAddress raw;
  // The comparison is signed on purpose: a negative length fails here, whereas after the cast
  // below -1 would turn into 4294967295 and pass the size checks.
  if (address == nullptr || length < static_cast<int>(sizeof(address->sa_family))) return raw;
  raw.family = address->sa_family;
  raw.length = static_cast<std::uint32_t>(length);
  if (raw.family == AF_INET && raw.length >= sizeof(SOCKADDR_IN)) {
    const auto* v4 = reinterpret_cast<const SOCKADDR_IN*>(address);
    std::memcpy(raw.bytes.data(), &v4->sin_addr, 4);
  } else if (raw.family == AF_INET6 && raw.length >= sizeof(SOCKADDR_IN6)) {
    const auto* v6 = reinterpret_cast<const SOCKADDR_IN6*>(address);
    std::memcpy(raw.bytes.data(), &v6->sin6_addr, 16);
  }
  return raw;
}

RawSocketAddress raw_from(const SOCKET_ADDRESS& address) {
  return raw_from(address.lpSockaddr, address.iSockaddrLength);
}

RawSocketAddress raw_from(const SOCKADDR_INET& address) {
  // The union carries no length of its own, so it is derived from the family. Any family other
  // than IPv6 gets the IPv4 size, which is harmless for an unknown one because raw_from copies
  // bytes just for the two IP families.
  const int length = address.si_family == AF_INET6 ? static_cast<int>(sizeof(SOCKADDR_IN6))
                                                   : static_cast<int>(sizeof(SOCKADDR_IN));
  return raw_from(reinterpret_cast<const SOCKADDR*>(&address), length);
}

SOCKADDR_INET inet_from(const common::IpAddress& address) {
  // Zero filling leaves port, flow information and scope id at 0; only family and address are set
  // below.
  SOCKADDR_INET out{};
  if (address.family == common::IpFamily::kV4) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, address.bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, address.bytes.data(), 16);
  }
  return out;
}

// A raw address that ip_of rejects becomes an all-zero value with AF_UNSPEC, which forward_row
// uses to recognise a missing next hop.
SOCKADDR_INET inet_from(const RawSocketAddress& raw) {
  if (const auto address = ip_of(raw)) return inet_from(*address);
  SOCKADDR_INET out{};
  out.si_family = AF_UNSPEC;
  return out;
}

template <class Entry, class Take>
void follow(const Entry* first, Take take) {
  std::size_t n = 0;
  // A null first pointer is an empty chain. Entries are handed over by reference into the listing
  // buffer, so take must copy what it wants to keep.
  for (const Entry* e = first; e != nullptr && n < kMaxChainEntries; e = e->Next, ++n) take(*e);
}

// Copies one adapter out of the listing by value, so the result stays valid after the listing
// buffer is gone.
RawAdapter adapter_from(const IP_ADAPTER_ADDRESSES& a) {
  RawAdapter raw;
  if (a.AdapterName != nullptr) {
    // The scan for the terminator stops at the read limit, so a longer name is cut there instead
    // of being read to its end.
    raw.adapter_name.assign(a.AdapterName, strnlen(a.AdapterName, kAdapterNameReadLimit));
  }
  if (a.FriendlyName != nullptr) {
    const std::size_t units = wcsnlen(a.FriendlyName, kFriendlyNameReadLimit);
    // wchar_t is 16 bits wide on Windows, so the units carry over one for one. A null pointer
    // leaves friendly_name unset, which differs from a present but empty name.
    raw.friendly_name.emplace(reinterpret_cast<const char16_t*>(a.FriendlyName), units);
  }
  raw.ipv4_index = a.IfIndex;
  raw.ipv6_index = a.Ipv6IfIndex;
  raw.luid = a.Luid.Value;
  static_assert(sizeof(a.NetworkGuid) == 16);
  std::memcpy(raw.network_guid.data(), &a.NetworkGuid, 16);
  raw.if_type = a.IfType;
  raw.oper_status = static_cast<std::uint32_t>(a.OperStatus);
  follow(a.FirstUnicastAddress, [&](const IP_ADAPTER_UNICAST_ADDRESS& u) {
    raw.unicast.push_back({raw_from(u.Address), static_cast<std::uint32_t>(u.DadState)});
  });
  follow(a.FirstDnsServerAddress, [&](const IP_ADAPTER_DNS_SERVER_ADDRESS& d) {
    raw.dns_servers.push_back(raw_from(d.Address));
  });
  follow(a.FirstGatewayAddress,
         [&](const IP_ADAPTER_GATEWAY_ADDRESS& g) { raw.gateways.push_back(raw_from(g.Address)); });
  return raw;
}

MIB_IPFORWARD_ROW2 forward_row(const RouteRow& route) {
  MIB_IPFORWARD_ROW2 row;
  // Must come first: it fills the whole row with defaults, such as unlimited lifetimes, and would
  // overwrite fields set before it.
  InitializeIpForwardEntry(&row);
  row.InterfaceIndex = route.interface_index;
  // Windows identifies the interface by LUID when it is nonzero and turns to the index otherwise.
  row.InterfaceLuid.Value = route.luid;
  row.DestinationPrefix.Prefix = inet_from(route.destination);
  row.DestinationPrefix.PrefixLength = route.prefix_length;
  row.NextHop = inet_from(route.next_hop);
  if (row.NextHop.si_family == AF_UNSPEC)
    row.NextHop.si_family = row.DestinationPrefix.Prefix.si_family;
  row.Metric = route.metric;
  return row;
}

class WindowsNetTables final : public NetTables {
 public:
  SysResult<std::vector<RawAdapter>> list_adapters() override {
    // Without this flag Windows leaves the gateway chain empty, and RawAdapter::gateways would be
    // empty too.
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS;
    auto buffer = fill_listing_buffer([&](std::span<std::uint64_t> words, std::size_t& needed) {
      // size goes in as the room available and comes back as the room required when the buffer is
      // too small; needed passes that on to fill_listing_buffer. The 64-bit words give the
      // structures the alignment they need.
      ULONG size = static_cast<ULONG>(words.size_bytes());
      const ULONG error = GetAdaptersAddresses(
          AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(words.data()), &size);
      needed = size;
      return static_cast<Win32Error>(error);
    });
    if (!buffer.ok()) return Win32Failure{buffer.error()};
    std::vector<RawAdapter> adapters;
    // The entries and all their chains point into buffer, so it has to outlive this walk.
    follow(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer->data()),
           [&](const IP_ADAPTER_ADDRESSES& a) { adapters.push_back(adapter_from(a)); });
    return adapters;
  }

  SysResult<std::uint32_t> best_interface(const common::IpAddress& destination) override {
    // Not const, because GetBestInterfaceEx takes a non-const pointer.
    SOCKADDR_INET address = inet_from(destination);
    DWORD index = 0;
    const DWORD error = GetBestInterfaceEx(reinterpret_cast<SOCKADDR*>(&address), &index);
    if (error != NO_ERROR) return Win32Failure{error};
    return static_cast<std::uint32_t>(index);
  }

  SysResult<BestRoute> best_route(const common::IpAddress& destination,
                                  std::uint32_t interface_index) override {
    const SOCKADDR_INET address = inet_from(destination);
    MIB_IPFORWARD_ROW2 row{};
    SOCKADDR_INET source{};
    const DWORD error =
        GetBestRoute2(nullptr, interface_index, nullptr, &address, 0, &row, &source);
    if (error != NO_ERROR) return Win32Failure{error};
    BestRoute best;
    best.route.interface_index = row.InterfaceIndex;
    best.route.luid = row.InterfaceLuid.Value;
    best.route.destination = raw_from(row.DestinationPrefix.Prefix);
    best.route.prefix_length = row.DestinationPrefix.PrefixLength;
    best.route.next_hop = raw_from(row.NextHop);
    best.route.metric = row.Metric;
    best.source = raw_from(source);
    return best;
  }

  SysResult<IpInterfaceRow> ip_interface(std::uint32_t interface_index,
                                         common::IpFamily family) override {
    MIB_IPINTERFACE_ROW row;
    // Sets the row to its defaults before the two key fields are filled in. The metric is kept per
    // family, so one interface can give different answers for IPv4 and IPv6.
    InitializeIpInterfaceEntry(&row);
    row.Family = family == common::IpFamily::kV4 ? AF_INET : AF_INET6;
    row.InterfaceIndex = interface_index;
    const DWORD error = GetIpInterfaceEntry(&row);
    if (error != NO_ERROR) return Win32Failure{error};
    return IpInterfaceRow{row.Metric};
  }

  SysResult<InterfaceRow> interface_row(std::uint32_t interface_index) override {
    // The zeroed LUID makes the index the lookup key.
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = interface_index;
    const DWORD error = GetIfEntry2(&row);
    if (error != NO_ERROR) return Win32Failure{error};
    return InterfaceRow{static_cast<std::uint32_t>(row.OperStatus), row.Mtu, row.InOctets,
                        row.OutOctets};
  }

  Win32Error create_route(const RouteRow& route) override {
    const MIB_IPFORWARD_ROW2 row = forward_row(route);
    return CreateIpForwardEntry2(&row);
  }

  Win32Error delete_route(const RouteRow& route) override {
    // Windows finds the route by prefix, next hop and interface, so route needs the same values as
    // at creation. Sharing forward_row makes an empty next hop resolve alike in both calls.
    const MIB_IPFORWARD_ROW2 row = forward_row(route);
    return DeleteIpForwardEntry2(&row);
  }
};

}  // namespace

NetTables& system_net_tables() {
  // Built on first use and shared by all callers.
  static WindowsNetTables tables;
  return tables;
}

}  // namespace ovrim::platform::net
