#pragma once
// Short-lived caches in front of another attribution: identities by process id and paths by
// process start, each kept 500 ms and at most 1024 of each. A process id that shows up with a new
// start drops the old start's path. Socket owners are not cached here (the tables have their
// snapshots).

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/clock.hpp"
#include "routing_core/apps/app_system.hpp"

namespace ovrim::routing_core {

inline constexpr std::chrono::milliseconds kAttributionCacheLifetime{500};
inline constexpr std::size_t kMaxAttributionCacheEntries = 1024;

class CachedAppSystem final : public AppSystem, public IdentityPathLookup {
 public:
  CachedAppSystem(std::shared_ptr<AppSystem> inner, const common::Clock& clock);

  common::Result<std::vector<Pid>> owners(engine::Network network,
                                          const engine::SocketAddress& source,
                                          const engine::SocketAddress& destination) override;
  common::Result<AppIdentity> identity(Pid pid) override;
  common::Result<std::string> path(Pid pid) override;
  common::Result<std::string> path_for(Pid pid, const AppIdentity& identity) override;

  std::size_t identities_held() const;
  std::size_t paths_held() const;

 private:
  using Time = common::Clock::MonotonicTime;
  struct CachedIdentity {
    AppIdentity identity;
    Time expires;
  };
  struct CachedPath {
    std::string path;
    Time expires;
  };
  // Drops expired entries of a full map, and everything when that is not enough.
  template <class Map>
  static void make_room(Map& map, Time now);

  std::shared_ptr<AppSystem> inner_;
  const common::Clock& clock_;
  mutable std::shared_mutex access_;
  std::map<Pid, CachedIdentity> identities_;
  std::map<AppProcessKey, CachedPath> paths_;
};

}  // namespace ovrim::routing_core
