/*
 * Picks the cheapest way to get a process path and builds the one attribution object that the
 * whole process shares.
 */
#include "routing_core/apps/app_system.hpp"

#include "common/clock.hpp"
#include "platform/attribution/process_tables.hpp"
#include "routing_core/apps/cached_app_system.hpp"
#include "routing_core/apps/socket_tables.hpp"

namespace ovrim::routing_core {

common::Result<std::string> lookup_process_path(AppSystem& system, Pid pid,
                                                const AppIdentity& identity) {
  // Passing on the known identity spares a second identity lookup, which CachedAppSystem::path
  // would otherwise make.
  if (auto* lookup = dynamic_cast<IdentityPathLookup*>(&system)) {
    return lookup->path_for(pid, identity);
  }
  return system.path(pid);
}

std::shared_ptr<AppSystem> default_app_system() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::shared_ptr<AppSystem> shared = std::make_shared<CachedAppSystem>(
      std::make_shared<WindowsAppSystem>(platform::attribution::system_process_tables(),
                                         common::SystemClock::instance()),
      common::SystemClock::instance());
  return shared;
}

}  // namespace ovrim::routing_core
