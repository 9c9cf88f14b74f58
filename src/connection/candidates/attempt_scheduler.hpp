#pragma once
// The order in which one connect tries its candidate paths (a back end over one physical uplink):
// paths that worked lately first, then the better uplink, then the preferred back end; at most 8
// tries within 240 s, and back-end kinds that proved unusable are skipped.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "common/clock.hpp"
#include "connection/config/adapter_kind.hpp"
#include "connection/config/successful_paths.hpp"

namespace ovrim::connection {

// One possible attempt.
struct PathCandidate {
  Path path;
  std::uint64_t route_metric = 0;  // the uplink's route metric plus its interface metric
  bool best_interface = false;     // the system itself would use the uplink for the server
  std::uint8_t prefix_length = 0;  // of the uplink's route to the server

  friend bool operator==(const PathCandidate&, const PathCandidate&) = default;
};

inline constexpr std::size_t kMaxCandidatesHandedOut = 8;
inline constexpr std::uint64_t kAttemptBudgetSeconds = 240;

// The back-end preference used for ordering: lower first.
std::uint8_t adapter_preference(AdapterKind kind);

struct PathLess {
  bool operator()(const Path& a, const Path& b) const;
};

struct AttemptScheduler {
  std::vector<PathCandidate> candidates;  // in the order they are tried, fixed at build time
  std::set<Path, PathLess> tried;
  std::set<AdapterKind> excluded_kinds;
  std::size_t handed_out = 0;
  bool stopped = false;
  std::uint64_t deadline = 0;  // Unix seconds
};

// Keeps, per gateway identity, only the candidates with the longest route prefix, and orders them
// (a stable sort): fresh remembered paths first, the one verified last first; then the system's
// best interface, lower route metric, adapter preference, kind, gateway and network identity.
AttemptScheduler build_attempt_scheduler(std::vector<PathCandidate> candidates,
                                         const std::vector<Success>& remembered, std::uint64_t now);
AttemptScheduler build_attempt_scheduler(std::vector<PathCandidate> candidates,
                                         const std::vector<Success>& remembered,
                                         const common::Clock& clock);

// The next candidate not yet tried and not of an excluded kind; nothing once the scheduler is
// stopped, 8 have been handed out or `now` has reached the deadline.
std::optional<PathCandidate> next_candidate(AttemptScheduler& scheduler, std::uint64_t now);
std::optional<PathCandidate> next_candidate(AttemptScheduler& scheduler,
                                            const common::Clock& clock);

// Whether a VLESS candidate could still be handed out (the deadline aside).
bool vless_candidate_left(const AttemptScheduler& scheduler);

}  // namespace ovrim::connection
