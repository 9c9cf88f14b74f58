/*
 * Decides for a flow whether the process behind it is on the user's list, and remembers and counts
 * the answers. create() ties the embedded rule set's update callback to reload(), which publishes
 * the list and its cache generation as one immutable snapshot. match() works on a single snapshot
 * from start to end: empty list, flow cache, then the system lookup. A reload running beside it
 * therefore cannot mix two lists in one decision.
 */
#include "routing_core/apps/app_exclusions.hpp"

#include "engine/core/local_rule_set.hpp"

namespace ovrim::routing_core {

AppExclusions::AppExclusions(const common::Clock& clock, std::string path,
                             std::shared_ptr<engine::RuleSet> embedded,
                             std::shared_ptr<AppSystem> system)
    : clock_(clock),
      path_(std::move(path)),
      embedded_(std::move(embedded)),
      system_(std::move(system)),
      loaded_(std::make_shared<const Loaded>()) {}

engine::Outcome<std::shared_ptr<AppExclusions>> AppExclusions::create(
    engine::Context& ctx, const engine::RuleSetOptions& options,
    std::shared_ptr<AppSystem> system) {
  auto embedded = engine::LocalRuleSet::create(ctx, options);
  if (!embedded) return std::move(embedded).error();
  std::shared_ptr<AppExclusions> set(
      new AppExclusions(ctx.clock(), options.path, std::move(*embedded), std::move(system)));
  set->reload();
  // The embedded set keeps this callback and is itself owned by the exclusions, so a shared
  // pointer here would form a cycle and neither would ever be freed.
  std::weak_ptr<AppExclusions> weak = set;
  set->embedded_->register_update_callback([weak] {
    if (auto self = weak.lock()) self->reload();
  });
  return set;
}

void AppExclusions::reload() {
  auto list = read_app_list(path_);
  auto loaded = std::make_shared<Loaded>();
  // If reading failed, the new snapshot keeps its empty list and is published all the same, which
  // is how an error withdraws the old entries.
  if (list) loaded->list = std::move(*list);
  // Caches first: a decision computed for the old list carries the old generation and is not
  // stored any more.
  loaded->generation = decisions_.reset();
  std::atomic_store(&loaded_, std::shared_ptr<const Loaded>(std::move(loaded)));
  reloads_.fetch_add(1);
}

bool AppExclusions::match_may_block() const {
  return !std::atomic_load(&loaded_)->list.entries.empty();
}

bool AppExclusions::match(engine::FlowMetadata& flow) {
  const auto loaded = std::atomic_load(&loaded_);
  if (loaded->list.entries.empty()) return false;
  const auto key = app_flow_key(flow);
  if (!key) return false;
  const auto now = clock_.monotonic_now();
  if (const auto cached = decisions_.cached_flow(*key, now, loaded->generation)) return *cached;
  const auto& entries = loaded->list.entries;
  const PathPredicate matches = [&entries](const std::string& path) {
    for (const auto& entry : entries) {
      if (app_path_matches(entry, path)) return true;
    }
    return false;
  };
  const auto decision = decisions_.match_flow(*system_, *key, matches, loaded->generation);
  // Only fresh decisions are counted, because a cached answer has already returned above. The
  // three counters add up to the lookups made, not to the flows seen.
  if (decision.error) {
    lookup_failures_.fetch_add(1);
  } else if (decision.matched) {
    matched_flows_.fetch_add(1);
  } else {
    unmatched_flows_.fetch_add(1);
  }
  // Failures are stored too, as non-matches, so a flow without a known owner is not looked up
  // again on each call. The entry's age counts from before the lookup.
  decisions_.store_flow(*key, decision.matched, now, loaded->generation);
  return decision.matched;
}

AppStatus AppExclusions::app_status() const {
  const auto loaded = std::atomic_load(&loaded_);
  AppStatus status;
  status.entries = loaded->list.entries.size();
  status.digest = loaded->list.digest;
  status.reloads = reloads_.load();
  status.matched_flows = matched_flows_.load();
  status.unmatched_flows = unmatched_flows_.load();
  status.lookup_failures = lookup_failures_.load();
  return status;
}

}  // namespace ovrim::routing_core
