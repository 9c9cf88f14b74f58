// Linux: SO_BINDTODEVICE with the device's kernel name, found by the interface's name (its alias
// first, so the product's long TUN names work as on Windows).

#include <sys/socket.h>

#include <cerrno>

#include "engine/net/interface_binding.hpp"
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::engine {

Status bind_socket_to_interface(NativeSocket socket, IpFamily, const std::string& name) {
  const auto lookup = platform::tun::find_interface(name);
  if (lookup.code != 0) return Error::system(lookup.code, "reading the interface table failed");
  if (!lookup.found) return Error::system(ENODEV, "no interface of that name");
  const std::string& device = lookup.found->kernel_name;
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size() + 1)) != 0) {
    return Error::system(errno, "binding the socket to its interface failed");
  }
  return {};
}

}  // namespace ovrim::engine
