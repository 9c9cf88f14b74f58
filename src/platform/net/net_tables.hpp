#pragma once
// The machine's network tables as the connection engine reads and changes them: the adapters with
// their addresses, gateways and DNS servers, the system's best route and interface to a
// destination, interface rows, and route writes.
//
// The seam hands over raw rows, as close to the system's own as the platform allows: socket
// addresses with their family and length, duplicate-detection states and status numbers. What a
// row means (which address is usable, which adapter is an uplink) is judged above the seam.
//
// Windows answers from the IP Helper API. Linux answers from rtnetlink in the calling thread's
// network namespace; what Linux lacks is made up as follows:
//   - an adapter's system name is a GUID ("{XXXXXXXX-...}") and its network GUID another one,
//     both drawn at random the first time they are needed and kept in
//     $OVRIM_ROOT/network/adapter-guids: the adapter GUID per interface name, the network GUID
//     per interface name and set of default gateways, so that an adapter keeps its identity
//     across restarts and gets a new network GUID when it moves to other gateways;
//   - the DNS servers of each interface come from $OVRIM_ROOT/network/dns-servers, one
//     "<interface name> <address>" per line (the system resolver has no per-interface list);
//   - the LUID is the interface index shifted into the LUID's index field (bits 24 to 47);
//   - the interface type and operational status are mapped to the Windows numbers;
//   - an interface has no metric of its own (0): the route's metric is the whole cost.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_text.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform::net {

// Address families and socket-address lengths as Windows numbers them.
inline constexpr std::uint16_t kFamilyUnspecified = 0;
inline constexpr std::uint16_t kFamilyV4 = 2;
inline constexpr std::uint16_t kFamilyV6 = 23;
inline constexpr std::uint32_t kSocketAddressV4Length = 16;
inline constexpr std::uint32_t kSocketAddressV6Length = 28;

// Windows error numbers the network seam gives besides the common ones.
inline constexpr Win32Error kErrorInvalidData = 13;
inline constexpr Win32Error kErrorBufferOverflow = 111;
inline constexpr Win32Error kErrorAlreadyExists = 183;
inline constexpr Win32Error kErrorNotFound = 1168;
inline constexpr Win32Error kErrorNetworkUnreachable = 1231;
inline constexpr Win32Error kErrorObjectAlreadyExists = 5010;

// Operational status of an interface (IF_OPER_STATUS).
inline constexpr std::uint32_t kOperStatusUp = 1;
inline constexpr std::uint32_t kOperStatusDown = 2;
inline constexpr std::uint32_t kOperStatusTesting = 3;
inline constexpr std::uint32_t kOperStatusUnknown = 4;
inline constexpr std::uint32_t kOperStatusDormant = 5;
inline constexpr std::uint32_t kOperStatusNotPresent = 6;
inline constexpr std::uint32_t kOperStatusLowerLayerDown = 7;

// Duplicate-address-detection state of a unicast address (NL_DAD_STATE).
inline constexpr std::uint32_t kDadInvalid = 0;
inline constexpr std::uint32_t kDadTentative = 1;
inline constexpr std::uint32_t kDadDuplicate = 2;
inline constexpr std::uint32_t kDadDeprecated = 3;
inline constexpr std::uint32_t kDadPreferred = 4;

// A socket address as the system reports it: its family, the length the system gave for it and
// the address bytes in network order (4 used for IPv4).
struct RawSocketAddress {
  std::uint16_t family = kFamilyUnspecified;
  std::uint32_t length = 0;
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const RawSocketAddress&, const RawSocketAddress&) = default;
};

// The socket address of a well-formed IPv4 or IPv6 address, with its full length.
RawSocketAddress raw_socket_address(const common::IpAddress& address);
// The address when the family is IPv4 or IPv6 and the length covers that family's socket address;
// nothing otherwise.
std::optional<common::IpAddress> ip_of(const RawSocketAddress& raw);

struct RawUnicastAddress {
  RawSocketAddress address;
  std::uint32_t dad_state = kDadInvalid;
};

// One adapter of the listing. Texts are bounded copies: the seam reads at most
// `kAdapterNameReadLimit` bytes of the system name and `kFriendlyNameReadLimit` units of the
// friendly name, up to (not including) their terminating zero; a copy that reached its limit
// without a terminator is as long as the limit.
inline constexpr std::size_t kAdapterNameReadLimit = 129;
inline constexpr std::size_t kFriendlyNameReadLimit = 256;

struct RawAdapter {
  std::string adapter_name;                     // the system's name of the adapter (a GUID text)
  std::optional<std::u16string> friendly_name;  // nothing when the system gave none
  std::uint32_t ipv4_index = 0;                 // 0: no IPv4 interface
  std::uint32_t ipv6_index = 0;                 // 0: no IPv6 interface
  std::uint64_t luid = 0;
  std::array<std::uint8_t, 16> network_guid{};  // in the system's memory layout
  std::uint32_t if_type = 0;                    // the system's numeric interface type
  std::uint32_t oper_status = kOperStatusUnknown;
  std::vector<RawUnicastAddress> unicast;
  std::vector<RawSocketAddress> dns_servers;
  std::vector<RawSocketAddress> gateways;
};

// A row of the routing table.
struct RouteRow {
  std::uint32_t interface_index = 0;
  std::uint64_t luid = 0;
  RawSocketAddress destination;
  std::uint8_t prefix_length = 0;
  RawSocketAddress next_hop;  // family unspecified (or a zero address) for an on-link route
  std::uint32_t metric = 0;
};

// The system's choice of route to a destination and the source address it would use.
struct BestRoute {
  RouteRow route;
  RawSocketAddress source;
};

// What the connection engine reads of an interface's per-family row.
struct IpInterfaceRow {
  std::uint32_t metric = 0;
};

// What the connection engine reads of an interface's row.
struct InterfaceRow {
  std::uint32_t oper_status = kOperStatusUnknown;
  std::uint32_t mtu = 0;
  std::uint64_t received_octets = 0;
  std::uint64_t sent_octets = 0;
};

class NetTables {
 public:
  virtual ~NetTables() = default;
  // Every adapter with its addresses of both families, gateways included. Fails with the
  // system's error, or `kErrorBufferOverflow` when the listing outgrows its bound.
  virtual SysResult<std::vector<RawAdapter>> list_adapters() = 0;
  // The index of the interface the system would send to `destination` on.
  virtual SysResult<std::uint32_t> best_interface(const common::IpAddress& destination) = 0;
  // The best route to `destination`, over any interface (`interface_index` 0) or only over the
  // given one, with the source address the system would pick.
  virtual SysResult<BestRoute> best_route(const common::IpAddress& destination,
                                          std::uint32_t interface_index) = 0;
  virtual SysResult<IpInterfaceRow> ip_interface(std::uint32_t interface_index,
                                                 common::IpFamily family) = 0;
  virtual SysResult<InterfaceRow> interface_row(std::uint32_t interface_index) = 0;
  // Adds the route; `kErrorObjectAlreadyExists` (or `kErrorAlreadyExists`) when it is there.
  virtual Win32Error create_route(const RouteRow& route) = 0;
  // Deletes the route; `kErrorNotFound` (or `kErrorFileNotFound`) when it is not there.
  virtual Win32Error delete_route(const RouteRow& route) = 0;
};

// The machine's tables (on Linux: those of the calling thread's network namespace).
NetTables& system_net_tables();

}  // namespace ovrim::platform::net
