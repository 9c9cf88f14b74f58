#pragma once
// The one way to end a running attempt's session, and to finish a clean-up that failed earlier.

#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.hpp"
#include "connection/attempts/engine_attempts.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

// What the clean-up retry reaches of the system.
struct CleanupSteps {
  platform::net::NetTables* tables = &platform::net::system_net_tables();
  std::function<common::Result<std::filesystem::path>()> service_data_dir;
  ProtectedPathCheck verify_protected_path;
  std::function<void()> flush_dns_cache;
};

// The system's own steps.
CleanupSteps system_cleanup_steps();

// With a session in `slot`: stops its routing core and closes its WireGuard NT adapter (also when
// the core did not stop); on success empties the slot and clears `cleanup_pending`; on failure
// keeps the session, sets the flag and gives "cleanupFailed".
// With an empty slot and the flag set: the clean-up retry (no tunnel adapter may still be up;
// then the stale outer route goes and the resolver cache is flushed). Else nothing to do.
asio::awaitable<common::Status> stop_engine_session(std::optional<EngineSession>& slot,
                                                    std::atomic<bool>& cleanup_pending,
                                                    const CleanupSteps& steps);

// The clean-up retry alone: "cleanupFailed" when the interfaces cannot be listed or an interface
// that is up carries one of our tunnel names.
common::Status retry_cleanup(const CleanupSteps& steps);

}  // namespace ovrim::connection
