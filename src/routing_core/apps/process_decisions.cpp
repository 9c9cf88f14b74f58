/*
 * Decides whether a flow belongs to a program whose image path a predicate accepts, by looking up
 * the socket's owners and testing each one and its parents. A flow becomes a key through
 * app_flow_key; cached_flow answers from memory, match_flow computes, and store_flow keeps the
 * outcome, since match_flow itself uses only the process cache. Both caches share one lock and one
 * generation number. A caller must take that number before computing and pass it to each step, so
 * that an outcome begun before a reset is not stored after it.
 */
#include "routing_core/apps/process_decisions.hpp"

#include <mutex>

namespace ovrim::routing_core {
namespace {

auto tie_address(const engine::SocketAddress& a) {
  return std::make_tuple(a.ip.family, a.ip.bytes, a.port);
}

// The walk from the owning process up its live ancestors.
common::Result<bool> walk_ancestors(AppSystem& system, Pid pid, AppIdentity identity,
                                    const PathPredicate& matches) {
  Pid current = pid;
  // Depth 0 is the process itself and depths 1 to 8 are its ancestors, so at most nine paths are
  // tested.
  for (int depth = 0; depth <= kMaxAncestors && current > 1; ++depth) {
    auto path = lookup_process_path(system, current, identity);
    if (!path) {
      // Only a failure on the process itself is an error. An unreadable ancestor ends the walk as
      // a plain false, which match_process then caches.
      if (depth == 0) return std::move(path).error();
      return false;
    }
    if (matches(*path)) return true;
    const Pid parent = identity.parent;
    if (parent <= 1 || parent == current || parent == kSystemProcessId) return false;
    auto parent_identity = system.identity(parent);
    // A parent that started after its child is another process that got the id later.
    if (!parent_identity || parent_identity->start > identity.start) return false;
    current = parent;
    identity = *parent_identity;
  }
  return false;
}

}  // namespace

bool operator<(const AppFlowKey& a, const AppFlowKey& b) {
  return std::make_tuple(a.network, tie_address(a.source), tie_address(a.destination)) <
         std::make_tuple(b.network, tie_address(b.source), tie_address(b.destination));
}

std::optional<AppFlowKey> app_flow_key(const engine::FlowMetadata& flow) {
  if (flow.network != engine::Network::kTcp && flow.network != engine::Network::kUdp) {
    return std::nullopt;
  }
  if (!flow.source || !flow.destination.is_ip()) return std::nullopt;
  AppFlowKey key;
  key.network = flow.network;
  key.source = *flow.source;
  key.destination = engine::SocketAddress{*flow.destination.ip, flow.destination.port};
  return key;
}

std::optional<bool> ProcessDecisions::cached_flow(const AppFlowKey& key, Time now,
                                                  std::uint64_t generation) const {
  std::shared_lock lock(access_);
  if (generation != generation_) return std::nullopt;
  const auto it = flows_.find(key);
  // An entry stored at t answers until just before t + 1 s. An expired one is ignored here but
  // stays in the map, because this method holds only the shared lock.
  if (it == flows_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.matched;
}

void ProcessDecisions::store_flow(const AppFlowKey& key, bool matched, Time now,
                                  std::uint64_t generation) {
  std::unique_lock lock(access_);
  if (generation != generation_) return;
  // Expired entries go first. If the map is still full of live ones it is emptied, which costs
  // recomputation but keeps the size within the limit.
  if (flows_.size() >= kMaxFlowDecisions) {
    std::erase_if(flows_, [now](const auto& item) { return item.second.expires <= now; });
    if (flows_.size() >= kMaxFlowDecisions) flows_.clear();
  }
  flows_[key] = FlowResult{matched, now + kFlowDecisionLifetime};
}

FlowDecision ProcessDecisions::match_flow(AppSystem& system, const AppFlowKey& key,
                                          const PathPredicate& matches, std::uint64_t generation) {
  FlowDecision decision;
  auto owners = system.owners(key.network, key.source, key.destination);
  if (!owners) {
    decision.error = std::move(owners).error();
    return decision;
  }
  if (owners->empty()) {
    decision.error = common::make_error("not_found", "no socket owner");
    return decision;
  }
  for (const Pid pid : *owners) {
    auto matched = match_process(system, pid, matches, generation);
    // An error from one owner does not stop the loop. With two owners, an error then a match gives
    // matched without an error, while an error then no match gives false with that error kept.
    if (!matched) {
      decision.error = std::move(matched).error();
    } else if (*matched) {
      decision.matched = true;
      decision.error.reset();
      return decision;
    }
  }
  return decision;
}

common::Result<bool> ProcessDecisions::match_process(AppSystem& system, Pid pid,
                                                     const PathPredicate& matches,
                                                     std::uint64_t generation) {
  auto identity = system.identity(pid);
  if (!identity) return std::move(identity).error();
  // The start time is part of the key, so a new process that reuses an id does not find the
  // decision of the earlier one.
  const AppProcessKey key{pid, identity->start};
  {
    // The shared lock ends with this block, so the system calls and the predicate run unlocked.
    // Two threads may therefore compute the same decision, and the later one overwrites it.
    std::shared_lock lock(access_);
    if (generation == generation_) {
      if (const auto it = processes_.find(key); it != processes_.end()) return it->second;
    }
  }
  auto matched = walk_ancestors(system, pid, *identity, matches);
  if (!matched) return matched;
  std::unique_lock lock(access_);
  // A reset may have run during the walk, so the generation is tested again. A late result is
  // still returned to the caller, only not cached.
  if (generation == generation_) {
    if (processes_.size() >= kMaxProcessDecisions) processes_.clear();
    processes_[key] = *matched;
  }
  return matched;
}

std::uint64_t ProcessDecisions::reset() {
  std::unique_lock lock(access_);
  flows_.clear();
  processes_.clear();
  return ++generation_;
}

std::uint64_t ProcessDecisions::generation() const {
  std::shared_lock lock(access_);
  return generation_;
}

std::size_t ProcessDecisions::flows_held() const {
  std::shared_lock lock(access_);
  return flows_.size();
}

std::size_t ProcessDecisions::processes_held() const {
  std::shared_lock lock(access_);
  return processes_.size();
}

}  // namespace ovrim::routing_core
