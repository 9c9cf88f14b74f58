#pragma once
// The decision of a flow by its owning process and that process's ancestors, with the two caches
// both rule sets keep: flow decisions (1 s, at most 4096) and process decisions (per process
// start, at most 1024). A cache generation lets a set that replaces its list refuse decisions
// computed for the old one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "common/clock.hpp"
#include "engine/core/metadata.hpp"
#include "routing_core/apps/app_system.hpp"

namespace ovrim::routing_core {

inline constexpr int kMaxAncestors = 8;
inline constexpr std::chrono::seconds kFlowDecisionLifetime{1};
inline constexpr std::size_t kMaxFlowDecisions = 4096;
inline constexpr std::size_t kMaxProcessDecisions = 1024;
inline constexpr Pid kSystemProcessId = 4;

struct AppFlowKey {
  engine::Network network = engine::Network::kTcp;
  engine::SocketAddress source;
  engine::SocketAddress destination;
  friend bool operator<(const AppFlowKey& a, const AppFlowKey& b);
};

// The flow's key, or nothing when it is neither TCP nor UDP or an end is not an address.
std::optional<AppFlowKey> app_flow_key(const engine::FlowMetadata& flow);

using PathPredicate = std::function<bool(const std::string& image_path)>;

// What a flow decision found: matched, or not with the last error met on the way.
struct FlowDecision {
  bool matched = false;
  std::optional<common::Error> error;
};

class ProcessDecisions {
 public:
  using Time = common::Clock::MonotonicTime;

  // An unexpired flow decision made under `generation`.
  std::optional<bool> cached_flow(const AppFlowKey& key, Time now, std::uint64_t generation) const;
  // Stores a flow decision unless the caches moved on to another generation.
  void store_flow(const AppFlowKey& key, bool matched, Time now, std::uint64_t generation);

  // The owners of the flow tried in order; the first that matches decides.
  FlowDecision match_flow(AppSystem& system, const AppFlowKey& key, const PathPredicate& matches,
                          std::uint64_t generation);
  // The process or one of up to 8 live ancestors runs an image `matches` accepts. An error only
  // when the process itself cannot be identified or its path read (nothing is cached then).
  common::Result<bool> match_process(AppSystem& system, Pid pid, const PathPredicate& matches,
                                     std::uint64_t generation);

  // Empties both caches and starts a new generation; returns it.
  std::uint64_t reset();
  std::uint64_t generation() const;
  std::size_t flows_held() const;
  std::size_t processes_held() const;

 private:
  struct FlowResult {
    bool matched;
    Time expires;
  };
  mutable std::shared_mutex access_;
  std::uint64_t generation_ = 0;
  std::map<AppFlowKey, FlowResult> flows_;
  std::map<AppProcessKey, bool> processes_;
};

}  // namespace ovrim::routing_core
