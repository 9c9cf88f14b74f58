#pragma once
// Which process owns a flow's socket, and what that process is: its parent, its start time and the
// full path of its executable. One shared object per process serves both rule sets that decide
// flows by their process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "engine/core/metadata.hpp"

namespace ovrim::routing_core {

using Pid = std::int32_t;

// The parent as the system records it, and the creation time in nanoseconds since 1970-01-01 UTC.
// Two processes with the same id and different starts are different processes.
struct AppIdentity {
  Pid parent = 0;
  std::int64_t start = 0;
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// One process start.
struct AppProcessKey {
  Pid pid = 0;
  std::int64_t start = 0;
  friend auto operator<=>(const AppProcessKey&, const AppProcessKey&) = default;
};

class AppSystem {
 public:
  virtual ~AppSystem() = default;
  // The processes owning the socket with this local (source) address, most specific first.
  virtual common::Result<std::vector<Pid>> owners(engine::Network network,
                                                  const engine::SocketAddress& source,
                                                  const engine::SocketAddress& destination) = 0;
  virtual common::Result<AppIdentity> identity(Pid pid) = 0;
  virtual common::Result<std::string> path(Pid pid) = 0;
};

// A system that can give the path under an identity the caller already holds.
class IdentityPathLookup {
 public:
  virtual ~IdentityPathLookup() = default;
  virtual common::Result<std::string> path_for(Pid pid, const AppIdentity& identity) = 0;
};

// `path_for` when the system offers it, else `path`.
common::Result<std::string> lookup_process_path(AppSystem& system, Pid pid,
                                                const AppIdentity& identity);

// The shared instance: caches in front of the system's own tables, made on first use.
std::shared_ptr<AppSystem> default_app_system();

}  // namespace ovrim::routing_core
