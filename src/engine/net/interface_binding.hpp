#pragma once
// Pinning a socket to one network interface, so its traffic leaves through that interface
// whatever the routing table says. Linux binds the socket to the device by name; Windows sets the
// unicast-interface option of the socket's family with the interface's index.

#include <string>

#include <asio/detail/socket_types.hpp>

#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine {

// The system's socket handle (SOCKET on Windows, a descriptor elsewhere).
using NativeSocket = asio::detail::socket_type;

// The stage tags of a failed pinning, by the socket's family.
inline constexpr std::string_view kStageBindInterface4 = "wgBindInterface4";
inline constexpr std::string_view kStageBindInterface6 = "wgBindInterface6";

// Pins the socket of the given family to the interface named `name`, found as every lookup by
// name finds it (platform/tun/interface_lookup.hpp: the alias, else the system's own name). The
// error carries the system number.
Status bind_socket_to_interface(NativeSocket socket, IpFamily family, const std::string& name);

}  // namespace ovrim::engine
