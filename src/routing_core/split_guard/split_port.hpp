#pragma once
// The socket-level steps of a guarded open. A stream or connected datagram socket gets its local
// port held before the service is asked, so the request can name the port the socket will use
// and no other socket can take it meanwhile; a guarded unconnected socket is made exclusive.

#include <cstdint>

#include "common/ip_text.hpp"
#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"
#include "engine/net/interface_binding.hpp"

namespace ovrim::routing_core {

// `reserveSplitPort`: holds a local port for the new, unbound socket and returns it. Windows makes
// the socket's address use exclusive, acquires a reservation of one port and associates it with
// the socket (its later bind to port 0 takes that port); an odd answer of the reservation gives
// "session protection unavailable". Linux has no port reservations: the socket is bound to
// (`source`, 0) here, which holds the port just as well, and the dialer keeps that binding.
// System failures carry the system number.
engine::Outcome<std::uint16_t> reserve_split_port(engine::NativeSocket socket,
                                                  engine::Network network,
                                                  const common::IpAddress& source);

// The step `exclusiveSplitListener` adds: no other socket may share the port (Windows:
// SO_EXCLUSIVEADDRUSE; Linux sockets share a port only when they ask to, so nothing is set).
engine::Status set_exclusive_address_use(engine::NativeSocket socket);

}  // namespace ovrim::routing_core
