// Linux: the port is held by binding the socket to the source address with a port of the
// system's choice.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "routing_core/split_guard/guard_settings.hpp"
#include "routing_core/split_guard/split_port.hpp"

namespace ovrim::routing_core {

// Binds first and then reads the port back, since the system picks it during bind. The socket
// stays bound on success, so the port remains held while the grant is asked for.
engine::Outcome<std::uint16_t> reserve_split_port(engine::NativeSocket socket, engine::Network,
                                                  const common::IpAddress& source) {
  if (source.family != common::IpFamily::kV4) {
    return guard_closed_error();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::memcpy(&local.sin_addr, source.bytes.data(), 4);
  local.sin_port = 0;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return engine::Error::system(errno, "reserving a local port failed");
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return engine::Error::system(errno, "reading the reserved port failed");
  }
  const std::uint16_t port = ntohs(bound.sin_port);
  // Port 0 cannot be named in a request, so it counts as a failure.
  if (port == 0) return guard_closed_error();
  return port;
}

// Does nothing here and reports success.
engine::Status set_exclusive_address_use(engine::NativeSocket) { return {}; }

}  // namespace ovrim::routing_core
