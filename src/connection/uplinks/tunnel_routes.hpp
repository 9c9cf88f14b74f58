#pragma once
// What the system's routes to the VPN server and to the tunnel resolver look like around a core
// probe: observations for the journal, collected here and recorded by the caller.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

// For the VPN server (any interface, then only the uplink's interface) and the tunnel resolver:
// one record of the best route (or its failure) and, for a route found, three records of the
// route's interface (state with MTU, received and sent bytes; or one failure). `outcome` is
// "beforeProbe" or "afterProbe". Never fails: failures become records.
std::vector<journal::ServiceEvent> inspect_tunnel_routes(
    platform::net::NetTables& tables, const common::Uuid& operation_id,
    const common::IpAddress& server, std::uint32_t uplink_interface_index, std::string_view outcome,
    const common::Clock& clock = common::SystemClock::instance());

}  // namespace ovrim::connection
