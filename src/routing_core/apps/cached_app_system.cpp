/*
 * Answers identity and path questions from two maps and asks the wrapped system when an entry is
 * absent or expired. A path is keyed by process id and start time, so the identity comes first and
 * a reused id cannot hit the old process's path. Both maps share one lock, which is not held
 * during a call to the wrapped system.
 */
#include "routing_core/apps/cached_app_system.hpp"

#include <mutex>

namespace ovrim::routing_core {

CachedAppSystem::CachedAppSystem(std::shared_ptr<AppSystem> inner, const common::Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

template <class Map>
void CachedAppSystem::make_room(Map& map, Time now) {
  // Below the cap nothing is removed, so expired entries may linger; lookups check the expiry
  // themselves.
  if (map.size() < kMaxAttributionCacheEntries) return;
  std::erase_if(map, [now](const auto& item) { return item.second.expires <= now; });
  if (map.size() >= kMaxAttributionCacheEntries) map.clear();
}

common::Result<std::vector<Pid>> CachedAppSystem::owners(engine::Network network,
                                                         const engine::SocketAddress& source,
                                                         const engine::SocketAddress& destination) {
  return inner_->owners(network, source, destination);
}

common::Result<AppIdentity> CachedAppSystem::identity(Pid pid) {
  const auto now = clock_.monotonic_now();
  {
    std::shared_lock lock(access_);
    const auto it = identities_.find(pid);
    if (it != identities_.end() && it->second.expires > now) return it->second.identity;
  }
  // Asked without the lock, so a slow lookup does not block other readers. Two threads may miss
  // together and both ask; the later one overwrites the entry.
  auto fresh = inner_->identity(pid);
  if (!fresh) return fresh;
  std::unique_lock lock(access_);
  // Searched again because the map may have changed while no lock was held.
  const auto it = identities_.find(pid);
  if (it != identities_.end() && it->second.identity.start != fresh->start) {
    paths_.erase(AppProcessKey{pid, it->second.identity.start});  // a reused process id
  }
  make_room(identities_, now);
  // Stored by key and not through the iterator, which make_room may have invalidated. The lifetime
  // counts from before the lookup.
  identities_[pid] = CachedIdentity{*fresh, now + kAttributionCacheLifetime};
  return fresh;
}

common::Result<std::string> CachedAppSystem::path(Pid pid) {
  auto id = identity(pid);
  if (!id) return std::move(id).error();
  return path_for(pid, *id);
}

common::Result<std::string> CachedAppSystem::path_for(Pid pid, const AppIdentity& identity) {
  const auto now = clock_.monotonic_now();
  const AppProcessKey key{pid, identity.start};
  {
    std::shared_lock lock(access_);
    const auto it = paths_.find(key);
    if (it != paths_.end() && it->second.expires > now) return it->second.path;
  }
  auto fresh = inner_->path(pid);
  // Failures are not cached, so the next call asks again.
  if (!fresh) return fresh;
  std::unique_lock lock(access_);
  make_room(paths_, now);
  paths_[key] = CachedPath{*fresh, now + kAttributionCacheLifetime};
  return fresh;
}

std::size_t CachedAppSystem::identities_held() const {
  std::shared_lock lock(access_);
  return identities_.size();
}

std::size_t CachedAppSystem::paths_held() const {
  std::shared_lock lock(access_);
  return paths_.size();
}

}  // namespace ovrim::routing_core
