/*
 * Turns a lookup by name into gone or not: an interface that exists but is down counts as gone.
 */
#include "platform/tun/interface_lookup.hpp"

namespace ovrim::platform::tun {

std::optional<bool> tunnel_interface_gone(std::string_view name, int* code) {
  const auto lookup = find_interface(name);
  if (lookup.code != 0) {
    if (code != nullptr) *code = lookup.code;
    return std::nullopt;
  }
  return !(lookup.found && lookup.found->up);
}

}  // namespace ovrim::platform::tun
