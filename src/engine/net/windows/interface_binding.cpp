// Windows: the interface index from its alias, then IP_UNICAST_IF (index in network byte order)
// or IPV6_UNICAST_IF (index in host byte order).

#include "engine/net/interface_binding.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>

namespace ovrim::engine {

namespace {

Outcome<NET_IFINDEX> interface_index(const std::string& name) {
  const int wide_len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int>(name.size()), nullptr, 0);
  if (name.empty() || wide_len <= 0) {
    return Error::system(ERROR_INVALID_PARAMETER, "interface name");
  }
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), wide_len);
  NET_LUID luid{};
  if (const DWORD rc = ::ConvertInterfaceAliasToLuid(wide.c_str(), &luid); rc != NO_ERROR) {
    return Error::system(static_cast<int>(rc), "no interface of that name");
  }
  NET_IFINDEX index = 0;
  if (const DWORD rc = ::ConvertInterfaceLuidToIndex(&luid, &index); rc != NO_ERROR) {
    return Error::system(static_cast<int>(rc), "interface index");
  }
  return index;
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
