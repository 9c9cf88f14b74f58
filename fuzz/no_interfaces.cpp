// The fuzz build reads no interface table: the readers never look an interface up, but the
// address checks they share an object file with do, so the lookup answers "none" here instead of
// pulling in the netlink code.

#include "platform/tun/interface_lookup.hpp"

namespace ovrim::platform::tun {

InterfaceLookup find_interface(std::string_view) { return {}; }

std::optional<bool> tunnel_interface_gone(std::string_view, int*) { return true; }

}  // namespace ovrim::platform::tun
