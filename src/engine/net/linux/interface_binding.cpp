// Linux: SO_BINDTODEVICE with the device name.

#include "engine/net/interface_binding.hpp"

#include <sys/socket.h>
#include <cerrno>

namespace ovrim::engine {

Status bind_socket_to_interface(NativeSocket socket, IpFamily, const std::string& name) {
  if (name.empty() || name.size() >= 16) {
    return Error::system(ENODEV, "no interface of that name");
  }
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size() + 1)) != 0) {
    return Error::system(errno, "binding the socket to its interface failed");
  }
  return {};
}

}  // namespace ovrim::engine
