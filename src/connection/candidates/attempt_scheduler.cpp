/*
 * Turns the candidate paths of one connect into a fixed order of attempts and then hands them out
 * one at a time. Building drops the less specific routes, pairs each remaining candidate with the
 * newest fresh record of its path, sorts the pairs and sets the deadline. Later calls work on that
 * list without sorting it again and keep their progress in the scheduler itself. A caller can
 * therefore stop it or exclude a kind between two calls, and the next call honours that. Nothing
 * here locks, so calls on one scheduler must not overlap.
 */
#include "connection/candidates/attempt_scheduler.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace ovrim::connection {

namespace {

// The newest `verifiedAt` of the fresh records of `path`, or nothing when none is fresh.
std::optional<std::uint64_t> remembered_at(const Path& path, const std::vector<Success>& remembered,
                                           std::uint64_t now) {
  // Stays empty until a fresh record matches, which keeps "never verified" apart from any real
  // time. Records 100 s and 50 s old give the time of the later one.
  std::optional<std::uint64_t> newest;
  for (const auto& record : remembered) {
    if (record.path == path && is_fresh(record, now)) {
      newest = std::max(newest.value_or(0), record.verified_at);
    }
  }
  return newest;
}

// Tuples compare field by field, smaller first, hence the negation: false sorts before true, so
// the best interface leads. The identities are held by reference, so the tuple must not outlive
// the candidate.
auto order_fields(const PathCandidate& c) {
  return std::make_tuple(!c.best_interface, c.route_metric, adapter_preference(c.path.adapter),
                         static_cast<std::uint8_t>(c.path.adapter), std::cref(c.path.gateway),
                         std::cref(c.path.network));
}

}  // namespace

std::uint8_t adapter_preference(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::wireGuardNt:
      return 0;
    case AdapterKind::wireGuardUserspace:
      return 1;
    case AdapterKind::wireGuardGo:
      return 2;
    case AdapterKind::vlessReality:
      return 3;
  }
  // Reached only by a value outside the listed kinds, which then sorts behind all of them.
  return 4;
}

// Decides what counts as the same path in `tried`: candidates that agree in these three fields are
// handed out once. The set needs a consistent order, not the order of preference.
bool PathLess::operator()(const Path& a, const Path& b) const {
  return std::tie(a.adapter, a.gateway, a.network) < std::tie(b.adapter, b.gateway, b.network);
}

AttemptScheduler build_attempt_scheduler(std::vector<PathCandidate> candidates,
                                         const std::vector<Success>& remembered,
                                         std::uint64_t now) {
  std::map<std::string, std::uint8_t> longest;
  for (const auto& c : candidates) {
    // A gateway seen for the first time starts at 0, the smallest length, so the maximum holds
    // from the first candidate on.
    auto& length = longest[c.path.gateway];
    length = std::max(length, c.prefix_length);
  }
  // With lengths 0 and 24 for one gateway only the 24 stays; several candidates of length 24 all
  // stay. This runs before the records are consulted, so a remembered path cannot bring back a
  // shorter prefix.
  std::erase_if(candidates,
                [&](const PathCandidate& c) { return c.prefix_length != longest[c.path.gateway]; });

  struct Keyed {
    std::optional<std::uint64_t> verified;
    PathCandidate candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  // The braces are evaluated from left to right, so the path is looked up before the candidate is
  // moved away.
  for (auto& c : candidates)
    keyed.push_back({remembered_at(c.path, remembered, now), std::move(c)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // A path with a fresh record beats one without; only two paths with records get to compare
    // times.
    if (a.verified.has_value() != b.verified.has_value()) return a.verified.has_value();
    if (a.verified && *a.verified != *b.verified) return *a.verified > *b.verified;
    return order_fields(a.candidate) < order_fields(b.candidate);
  });

  AttemptScheduler scheduler;
  for (auto& k : keyed) scheduler.candidates.push_back(std::move(k.candidate));
  // Near the top of the range the sum would wrap to a small number and the scheduler would be
  // expired at once, so the deadline stops at the maximum.
  scheduler.deadline = now > std::numeric_limits<std::uint64_t>::max() - kAttemptBudgetSeconds
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now + kAttemptBudgetSeconds;
  return scheduler;
}

AttemptScheduler build_attempt_scheduler(std::vector<PathCandidate> candidates,
                                         const std::vector<Success>& remembered,
                                         const common::Clock& clock) {
  return build_attempt_scheduler(std::move(candidates), remembered, common::unix_now(clock));
}

std::optional<PathCandidate> next_candidate(AttemptScheduler& scheduler, std::uint64_t now) {
  // The deadline itself is already too late: with a budget of 240 s, second 239 still yields a
  // candidate and second 240 does not.
  if (now >= scheduler.deadline || scheduler.stopped ||
      scheduler.handed_out >= kMaxCandidatesHandedOut) {
    return std::nullopt;
  }
  for (const auto& c : scheduler.candidates) {
    // A skipped kind is neither marked as tried nor counted towards the cap.
    if (scheduler.tried.contains(c.path) || scheduler.excluded_kinds.contains(c.path.adapter)) {
      continue;
    }
    // Marked when handed out, whatever becomes of the attempt, so a path is not offered twice. The
    // list itself stays whole for later calls.
    scheduler.tried.insert(c.path);
    ++scheduler.handed_out;
    return c;
  }
  return std::nullopt;
}

std::optional<PathCandidate> next_candidate(AttemptScheduler& scheduler,
                                            const common::Clock& clock) {
  return next_candidate(scheduler, common::unix_now(clock));
}

// Changes nothing in the scheduler. Its conditions mirror those of `next_candidate` apart from the
// deadline, so a new limit there belongs here too.
bool vless_candidate_left(const AttemptScheduler& scheduler) {
  if (scheduler.stopped || scheduler.handed_out >= kMaxCandidatesHandedOut) return false;
  if (scheduler.excluded_kinds.contains(AdapterKind::vlessReality)) return false;
  return std::any_of(scheduler.candidates.begin(), scheduler.candidates.end(), [&](const auto& c) {
    return c.path.adapter == AdapterKind::vlessReality && !scheduler.tried.contains(c.path);
  });
}

}  // namespace ovrim::connection
