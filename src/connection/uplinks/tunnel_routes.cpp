/*
 * Turns routing-table lookups into journal records. Three route lookups run in a fixed order and
 * share one vector: each appends its own record, followed by those of the interface the route
 * uses, so position tells which interface records belong to which route. A failed lookup becomes a
 * record with the system's error code and ends that branch alone, and the next lookup still runs.
 */
#include "connection/uplinks/tunnel_routes.hpp"

#include <limits>
#include <string>

#include "connection/config/address_lists.hpp"

namespace ovrim::connection {

namespace net = platform::net;

namespace {

// Record values are signed 64-bit while the octet counters are unsigned; without this cap, a count
// of 2^64-1 would be cast to -1.
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::int64_t>::max();

// Holds references, so it must not outlive the vector, identifier and clock it was built from.
struct Observer {
  std::vector<journal::ServiceEvent>& out;
  const common::Uuid& operation_id;
  const common::Clock& clock;

  // The returned reference points into `out`, and a later add() may reallocate that vector, so
  // each record must be completed before the next one is added.
  journal::ServiceEvent& add(std::string_view stage, std::string_view outcome) {
    auto record = journal::new_service_event(journal::ServiceEventKind::tunnelDiagnostic, clock);
    record.stage = std::string(journal::stage_name(stage));
    record = journal::set_event_outcome(std::move(record), outcome);
    record.operationId = operation_id;
    out.push_back(std::move(record));
    return out.back();
  }

  void interface_state(net::NetTables& tables, std::uint32_t index, std::string_view outcome) {
    const auto row = tables.interface_row(index);
    if (!row.ok()) {
      auto& failed = add("interfaceState", "failed");
      failed.osCode = static_cast<std::int32_t>(row.error());
      failed.interfaceIndex = index;
      return;
    }
    auto& state = add("interfaceState", outcome);
    state.osCode = 0;
    state.interfaceIndex = index;
    state.value = row->oper_status;
    state.mtu = row->mtu;
    auto& rx = add("interfaceRx", outcome);
    rx.interfaceIndex = index;
    rx.value = static_cast<std::int64_t>(std::min(row->received_octets, kMaxCounter));
    auto& tx = add("interfaceTx", outcome);
    tx.interfaceIndex = index;
    tx.value = static_cast<std::int64_t>(std::min(row->sent_octets, kMaxCounter));
  }

  void route(net::NetTables& tables, std::string_view stage, const common::IpAddress& destination,
             std::uint32_t restriction, std::string_view outcome) {
    const auto best = tables.best_route(destination, restriction);
    if (!best.ok()) {
      add(stage, "failed").osCode = static_cast<std::int32_t>(best.error());
      return;
    }
    const std::uint32_t index = best->route.interface_index;
    const auto row = tables.ip_interface(index, destination.family);
    auto& record = add(stage, outcome);
    record.osCode = 0;
    record.interfaceIndex = index;
    record.routeMetric = best->route.metric;
    // An unreadable per-family row leaves interfaceMetric empty; the record still counts as a
    // found route.
    if (row.ok()) record.interfaceMetric = row->metric;
    record.prefixLength = best->route.prefix_length;
    // Comes last because it appends to `out`, after which `record` may no longer be valid.
    interface_state(tables, index, outcome);
  }
};

}  // namespace

std::vector<journal::ServiceEvent> inspect_tunnel_routes(
    net::NetTables& tables, const common::Uuid& operation_id, const common::IpAddress& server,
    std::uint32_t uplink_interface_index, std::string_view outcome, const common::Clock& clock) {
  std::vector<journal::ServiceEvent> out;
  Observer observer{out, operation_id, clock};
  observer.route(tables, "gatewayRoute", server, 0, outcome);
  observer.route(tables, "gatewayBoundRoute", server, uplink_interface_index, outcome);
  // The resolver is an IPv4 address, so this lookup is IPv4 even when the server's address is
  // IPv6.
  observer.route(tables, "dnsRoute", *common::parse_ip(kTunnelResolverV4), 0, outcome);
  return out;
}

}  // namespace ovrim::connection
