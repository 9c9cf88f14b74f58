/*
 * Decides which adapters can carry traffic to a VPN server, and later whether a chosen one still
 * does. uplink_route asks the system for its best interface and route, lists the adapters and
 * hands both to rank_uplink_candidates, which filters, fills and sorts them. The resulting Uplink
 * is then the reference for the two checks: uplink_available compares it with a fresh listing,
 * uplink_is_best_route with the system's current choice. Nothing is cached between calls, so an
 * answer describes the tables at the time of its lookups.
 */
#include "connection/uplinks/uplink_routes.hpp"

#include <algorithm>
#include <tuple>

namespace ovrim::connection {

namespace net = platform::net;
using common::IpAddress;

namespace {

bool contains(const std::vector<IpAddress>& list, const IpAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// The route's source address, when it is an address of either family.
std::optional<IpAddress> route_source(const net::BestRoute& best) {
  return net::ip_of(best.source);
}

}  // namespace

// Looks up a route bound to each uplink's own interface. A failed check drops that uplink and the
// loop goes on, so the result may be empty; the listed uplinks themselves are not modified.
std::vector<Uplink> rank_uplink_candidates(net::NetTables& tables,
                                           const std::vector<Uplink>& listed,
                                           const IpAddress& destination,
                                           std::uint8_t best_prefix_length,
                                           std::uint32_t best_interface_index) {
  std::vector<Uplink> kept;
  for (const auto& uplink : listed) {
    const auto best = tables.best_route(destination, uplink.interface_index);
    if (!best.ok()) continue;
    const auto source = route_source(*best);
    // With a system route of /16, an uplink whose own route is /8 is dropped here, however low its
    // metric.
    if (!source || best->route.prefix_length < best_prefix_length) continue;
    if (!contains(uplink.addresses, *source)) continue;
    const auto row = tables.ip_interface(uplink.interface_index, destination.family);
    if (!row.ok()) continue;
    Uplink filled = uplink;
    // Widened before adding, so that two large 32-bit metrics cannot wrap around and rank as
    // cheap.
    filled.route_metric = std::uint64_t{best->route.metric} + row->metric;
    filled.local_address = *source;
    filled.next_hop = net::ip_of(best->route.next_hop);
    filled.next_hop_is_gateway = filled.next_hop && contains(uplink.gateways, *filled.next_hop);
    filled.best_interface = uplink.interface_index == best_interface_index;
    filled.prefix_length = best->route.prefix_length;
    kept.push_back(std::move(filled));
  }
  // The smallest tuple is the best uplink: the prefix length is negated so that /24 (-24) precedes
  // /0, and the flag is inverted because false sorts before true. Full ties keep the system's
  // listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const Uplink& a, const Uplink& b) {
    return std::make_tuple(-int{a.prefix_length}, !a.best_interface, a.route_metric, a.luid) <
           std::make_tuple(-int{b.prefix_length}, !b.best_interface, b.route_metric, b.luid);
  });
  return kept;
}

common::Result<std::vector<Uplink>> uplink_route(net::NetTables& tables, const IpAddress& server,
                                                 const UplinkJournal& journal) {
  const auto best_interface = tables.best_interface(server);
  if (!best_interface.ok()) {
    // One call both journals the system's error and supplies the code to fail with; the index is 0
    // because no interface was found.
    return common::make_error(record_uplink_stage(journal, 0, "uplinkRoute", "networkUnavailable",
                                                  best_interface.error()),
                              "no best interface");
  }
  // Restriction 0 asks for the system's own choice, whose prefix length becomes the minimum for
  // the candidates. Checking it first avoids listing adapters when there is no usable route.
  const auto best = tables.best_route(server, 0);
  if (!best.ok() || !route_source(*best)) {
    return common::make_error("networkUnavailable", "no best route");
  }
  auto listed = list_uplinks(tables, server.family, journal);
  if (!listed.ok()) return std::move(listed).error();
  auto ranked =
      rank_uplink_candidates(tables, *listed, server, best->route.prefix_length, *best_interface);
  if (ranked.empty()) return common::make_error("networkUnavailable", "no uplink reaches it");
  return ranked;
}

bool uplink_available(net::NetTables& tables, const Uplink& recorded,
                      const IpAddress& destination) {
  // A default UplinkJournal has recording off, so this check leaves no records for skipped
  // adapters.
  const auto listed = list_uplinks(tables, destination.family, UplinkJournal{});
  if (!listed.ok()) return false;
  for (const auto& uplink : *listed) {
    // The recorded local address need only be among the current ones, so an adapter that gained
    // further addresses still matches.
    if (uplink.luid != recorded.luid || uplink.interface_index != recorded.interface_index ||
        uplink.name != recorded.name || uplink.network_guid != recorded.network_guid ||
        !contains(uplink.addresses, recorded.local_address)) {
      continue;
    }
    const auto best = tables.best_route(destination, uplink.interface_index);
    if (!best.ok() || !route_source(*best)) continue;
    // If the recorded route was on-link there is no next hop to compare, and a current route with
    // a valid source is enough.
    if (!recorded.next_hop || next_hop_matches(best->route.next_hop, recorded, uplink)) return true;
  }
  return false;
}

bool uplink_is_best_route(net::NetTables& tables, const Uplink& recorded,
                          const IpAddress& destination) {
  // Works without a new listing: the source is checked against the addresses held in `recorded`,
  // and any of them will do, not just local_address.
  const auto best = tables.best_route(destination, 0);
  if (!best.ok()) return false;
  const auto source = route_source(*best);
  return best->route.interface_index == recorded.interface_index &&
         best->route.luid == recorded.luid && source && contains(recorded.addresses, *source);
}

}  // namespace ovrim::connection
