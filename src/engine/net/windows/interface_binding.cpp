// Windows: the interface index from its alias (the one interface lookup), then IP_UNICAST_IF (index
// in network byte order) or IPV6_UNICAST_IF (index in host byte order).

#include "engine/net/interface_binding.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>

#include "platform/tun/interface_lookup.hpp"

namespace ovrim::engine {

namespace {

Outcome<NET_IFINDEX> interface_index(const std::string& name) {
  const auto lookup = platform::tun::find_interface(name);
  if (lookup.code != 0) return Error::system(lookup.code, "reading the interface table failed");
  if (!lookup.found) return Error::system(ERROR_NOT_FOUND, "no interface of that name");
  return static_cast<NET_IFINDEX>(lookup.found->index);
}

}  // namespace

Status bind_socket_to_interface(NativeSocket socket, IpFamily family, const std::string& name) {
  auto index = interface_index(name);
  if (!index) return std::move(index).error();
  int rc = 0;
  if (family == IpFamily::kV4) {
    const DWORD value = htonl(*index);
    rc = ::setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                      sizeof(value));
  } else {
    const DWORD value = *index;
    rc = ::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value),
                      sizeof(value));
  }
  if (rc != 0) {
    return Error::system(::WSAGetLastError(), "binding the socket to its interface failed");
  }
  return {};
}

}  // namespace ovrim::engine
