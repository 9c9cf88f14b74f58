#pragma once
// Finding a network interface by the name the product uses for it. On Windows that name is the
// interface alias. On Linux the kernel's own name is limited to 15 bytes, so the product's TUN
// devices carry a short kernel name and the product's name as their alias (see route_plan.hpp).
// Every lookup by name goes through `find_interface`, which reads the alias first, so both systems
// answer to the same text.

#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform::tun {

struct InterfaceInfo {
  unsigned index = 0;
  std::string kernel_name;  // Linux: the device name; Windows: the alias again
  std::string alias;        // empty when the interface has none
  bool up = false;          // operationally up (Linux: administratively up with a carrier)
};

struct InterfaceLookup {
  int code = 0;  // the system error number when the interface table could not be read
  std::optional<InterfaceInfo> found;
};

// The interface whose alias equals `name` exactly (case matters); when none has that alias, the
// interface whose system name equals it. Nothing found is not an error.
InterfaceLookup find_interface(std::string_view name);

// True when no interface whose alias (or system name) equals `name` is operationally up; false when
// one is; nullopt with `code` set when the interface table cannot be read.
std::optional<bool> tunnel_interface_gone(std::string_view name, int* code = nullptr);

}  // namespace ovrim::platform::tun
