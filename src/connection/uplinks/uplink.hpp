#pragma once
// The machine's physical uplinks: network adapters that are up, have usable addresses and are not
// the tunnel's own adapter, each named by a network identity that stays the same while the
// adapter stays on the same network.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

struct Uplink {
  std::string name;                          // the adapter's friendly name
  std::vector<common::IpAddress> addresses;  // usable unicast addresses, sorted, no duplicates
  std::vector<common::IpAddress> gateways;   // sorted, no duplicates
  std::string network;                       // the network identity, 64 hexadecimal characters
  std::uint64_t luid = 0;
  std::array<std::uint8_t, 16> network_guid{};  // as the system stores it
  std::uint64_t route_metric = 0;               // route metric plus interface metric, once ranked
  std::uint32_t interface_index = 0;            // for the family the listing was made for
  common::IpAddress local_address;              // the first address; the route's source once ranked
  // Filled when the uplink is matched to the system's route to the VPN server.
  std::optional<common::IpAddress> next_hop;  // none for an on-link route
  bool next_hop_is_gateway = false;           // the next hop is one of `gateways`
  bool best_interface = false;                // the system itself would use this interface
  std::uint8_t prefix_length = 0;             // of the route to the server

  friend bool operator==(const Uplink&, const Uplink&) = default;
};

// Where the uplink records go, and whether they are made at all.
struct UplinkJournal {
  bool record = false;
  std::optional<common::Uuid> operation_id;
  // Takes finished records; when empty, records go to the process's service journal.
  std::function<void(journal::ServiceEvent)> submit;
  const common::Clock* clock = &common::SystemClock::instance();
};

// Bounds of the names an adapter may carry.
inline constexpr std::size_t kMaxFriendlyNameUnits = 255;  // UTF-16 units before the terminator
inline constexpr std::size_t kMaxAdapterNameBytes = 128;   // bytes of the system name

inline constexpr std::string_view kNetworkContextLabel = "ovrim-network-context-v1";

// With `journal.record` set, records one "nativeStage" record with the stage, the code word (when
// one is given), `value` (when given), the interface index and the caller's operation
// identifier. Always returns `code`, so that a caller can fail with it.
std::string record_uplink_stage(const UplinkJournal& journal, std::uint32_t interface_index,
                                std::string_view stage, std::string_view code,
                                std::optional<std::int64_t> value = std::nullopt);

// Sorts IPv4 before IPv6, each family by its bytes, and removes equal neighbours.
void sort_addresses(std::vector<common::IpAddress>& addresses);

// Whether a unicast address may carry an uplink's traffic (its duplicate-detection state, length
// and range), and whether a DNS server address may enter the network identity.
std::optional<common::IpAddress> usable_unicast(const platform::net::RawUnicastAddress& raw);
std::optional<common::IpAddress> usable_dns_server(const platform::net::RawSocketAddress& raw);

// Appends "[" + the addresses as JSON strings separated by "," + "]", without spaces.
void write_ip_list(const std::vector<common::IpAddress>& addresses, std::string& out);

// The lower-case hexadecimal SHA-256 of the label and a zero byte, the adapter's system name,
// the network GUID's 16 bytes and "[" gateways "," DNS servers "]". The lists are taken as given
// (sorted by the caller).
std::string network_identity(std::string_view adapter_name,
                             const std::array<std::uint8_t, 16>& network_guid,
                             const std::vector<common::IpAddress>& gateways,
                             const std::vector<common::IpAddress>& dns_servers);

// The usable adapters for the family, in the system's order; "networkUnavailable" only when the
// adapters cannot be listed. Adapters that fail a rule are skipped (and recorded on request).
common::Result<std::vector<Uplink>> list_uplinks(platform::net::NetTables& tables,
                                                 common::IpFamily family,
                                                 const UplinkJournal& journal);

// Whether the next hop of a current route is still the recorded uplink's: same family and
// address, and, when the recorded next hop was one of its gateways, still one of the freshly
// listed uplink's gateways.
bool next_hop_matches(const platform::net::RawSocketAddress& route_next_hop, const Uplink& recorded,
                      const Uplink& listed);

}  // namespace ovrim::connection
