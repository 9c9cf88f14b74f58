#pragma once
// Which uplinks carry the route to a VPN server, in which order, and whether a recorded uplink
// still carries it.

#include <cstdint>
#include <vector>

#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "connection/uplinks/uplink.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

// The listed uplinks that can carry the route to `destination`: each has a route to it of its
// own whose prefix is at least `best_prefix_length` (that of the system's best route) and whose
// source is one of its addresses, and its interface row of the destination's family can be read.
// Each is filled with the route's data and the list is ordered best first: longer prefix, then
// the system's best interface, then lower metric (route plus interface), then lower LUID.
std::vector<Uplink> rank_uplink_candidates(platform::net::NetTables& tables,
                                           const std::vector<Uplink>& listed,
                                           const common::IpAddress& destination,
                                           std::uint8_t best_prefix_length,
                                           std::uint32_t best_interface_index);

// The uplinks that can carry the route to `server`, filled and ordered best first; never empty.
// "networkUnavailable" when the system has no route to the server, the adapters cannot be listed
// or no uplink carries the route.
common::Result<std::vector<Uplink>> uplink_route(platform::net::NetTables& tables,
                                                 const common::IpAddress& server,
                                                 const UplinkJournal& journal);

// Whether the recorded uplink is still listed unchanged (LUID, index, name, network GUID, its
// local address) and still routes to `destination` through the same next hop.
bool uplink_available(platform::net::NetTables& tables, const Uplink& recorded,
                      const common::IpAddress& destination);

// Whether the system's own best route to `destination` leaves through the recorded uplink, from
// one of its addresses.
bool uplink_is_best_route(platform::net::NetTables& tables, const Uplink& recorded,
                          const common::IpAddress& destination);

}  // namespace ovrim::connection
