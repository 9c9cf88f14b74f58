// Windows: SO_EXCLUSIVEADDRUSE, then a reservation of one port from the system's dynamic range,
// associated with the socket so that its bind to port 0 takes the reserved port.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstring>

#include "routing_core/split_guard/guard_settings.hpp"
#include "routing_core/split_guard/split_port.hpp"

namespace ovrim::routing_core {
namespace {

// The socket options and control codes, as the system defines them.
constexpr int kExclusiveAddressUse = ~SO_REUSEADDR;  // -5
constexpr int kSocketLevel = 0xFFFF;
constexpr DWORD kAcquirePortReservation = 0x98000064;
constexpr DWORD kAssociatePortReservation = 0x98000066;

// INET_PORT_RANGE: start port (network order), number of ports.
struct PortRange {
  USHORT start_port;
  USHORT number_of_ports;
};
// INET_PORT_RESERVATION_INSTANCE: the range, 4 bytes of padding, the reservation token.
struct PortReservation {
  PortRange reservation;
  std::uint32_t padding;
  ULONG64 token;
};
static_assert(sizeof(PortRange) == 4 && sizeof(PortReservation) == 16);

engine::Error socket_error(const char* what) {
  return engine::Error::system(::WSAGetLastError(), what);
}

}  // namespace

engine::Status set_exclusive_address_use(engine::NativeSocket socket) {
  const DWORD on = 1;
  if (::setsockopt(socket, kSocketLevel, kExclusiveAddressUse, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return socket_error("setting exclusive address use failed");
  }
  return {};
}

engine::Outcome<std::uint16_t> reserve_split_port(engine::NativeSocket socket, engine::Network,
                                                  const common::IpAddress&) {
  if (auto st = set_exclusive_address_use(socket); !st) return std::move(st).error();
  PortRange range{0, 1};
  PortReservation reservation{};
  DWORD returned = 0;
  if (::WSAIoctl(socket, kAcquirePortReservation, &range, sizeof range, &reservation,
                 sizeof reservation, &returned, nullptr, nullptr) != 0) {
    return socket_error("acquiring a port reservation failed");
  }
  const std::uint16_t port = ::ntohs(reservation.reservation.start_port);
  if (returned != sizeof reservation || port == 0 || reservation.reservation.number_of_ports != 1) {
    return guard_closed_error();
  }
  ULONG64 token = reservation.token;
  DWORD ignored = 0;
  if (::WSAIoctl(socket, kAssociatePortReservation, &token, sizeof token, nullptr, 0, &ignored,
                 nullptr, nullptr) != 0) {
    return socket_error("associating the port reservation failed");
  }
  return port;
}

}  // namespace ovrim::routing_core
