/*
 * Decides whether a flow belongs to one of a built-in list of daemons. A probe, run once at
 * creation and then on a thread of its own, keeps an atomic flag; while it is false, a match ends
 * before any lookup. Otherwise the flow's key goes to the decision cache and, on a miss, to a walk
 * over its process and ancestors, whose result is stored. start and close each act once and share
 * stopping_ under the mutex, so no thread is started after close.
 */
#include "routing_core/apps/overlay_daemons.hpp"

#include <algorithm>

#include "common/apps/unicode_lower.hpp"
#include "platform/process_info.hpp"
#include "routing_core/apps/app_list.hpp"

namespace ovrim::routing_core {

bool overlay_path_matches(std::string_view path) {
  if (path.empty()) return false;
  const auto normal = normalise_app_path(path);
  if (!normal) return false;
  return std::find(kOverlayDaemonPaths.begin(), kOverlayDaemonPaths.end(), *normal) !=
         kOverlayDaemonPaths.end();
}

bool overlay_running(platform::attribution::ProcessTables& tables) {
  const auto names = tables.running_image_names();
  if (!names) return true;  // unknown: let matching go on, it still needs an installed path
  for (const auto& name : *names) {
    const auto lower = app_paths::to_simple_lower(name);
    if (lower && std::find(kOverlayDaemonNames.begin(), kOverlayDaemonNames.end(), *lower) !=
                     kOverlayDaemonNames.end()) {
      return true;
    }
  }
  return false;
}

bool default_overlay_probe(platform::attribution::ProcessTables& tables) {
  const bool installed =
      std::any_of(kOverlayDaemonPaths.begin(), kOverlayDaemonPaths.end(),
                  [&tables](std::string_view p) { return tables.path_exists(p); });
  return installed && overlay_running(tables);
}

// An interval of zero or less becomes the default; waiting for no time would run the probe without
// pause. Without a probe the flag stays false and the set never matches.
OverlayDaemons::OverlayDaemons(std::string tag, std::shared_ptr<AppSystem> system,
                               const common::Clock& clock, Probe probe, TrustCheck trusted,
                               std::chrono::milliseconds interval)
    : tag_(std::move(tag)),
      system_(std::move(system)),
      clock_(clock),
      probe_(std::move(probe)),
      trusted_(std::move(trusted)),
      interval_(interval.count() <= 0 ? kOverlayProbeInterval : interval) {
  if (probe_) active_.store(probe_());
}

// Destroying a joinable thread ends the program, so the task is joined here at the latest.
OverlayDaemons::~OverlayDaemons() { (void)close(); }

engine::Status OverlayDaemons::start() {
  std::call_once(start_once_, [this] {
    if (!probe_) return;
    std::lock_guard lock(stop_mutex_);
    if (stopping_) return;
    task_ = std::thread([this] { run_probes(); });
  });
  return {};
}

engine::Status OverlayDaemons::close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(stop_mutex_);
      // Set under the mutex, so the task cannot miss the signal between testing stopping_ and
      // going to sleep.
      stopping_ = true;
    }
    stop_signal_.notify_all();
    if (task_.joinable()) task_.join();
  });
  return {};
}

void OverlayDaemons::run_probes() {
  platform::set_current_thread_name("overlay probe");
  std::unique_lock lock(stop_mutex_);
  for (;;) {
    if (stop_signal_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    // The probe runs unlocked, so close can set stopping_ meanwhile; the next wait tests it before
    // sleeping.
    lock.unlock();
    active_.store(probe_());
    lock.lock();
  }
}

bool OverlayDaemons::match(engine::FlowMetadata& flow) {
  if (!active_.load()) return false;
  const auto key = app_flow_key(flow);
  if (!key) return false;
  const auto now = clock_.monotonic_now();
  // One generation serves the cache read, the walk and the store, so a result is filed under the
  // generation that was current before its lookup.
  const auto generation = decisions_.generation();
  if (const auto cached = decisions_.cached_flow(*key, now, generation)) return *cached;
  const PathPredicate matches = [this](const std::string& path) {
    // Without a trust check nothing matches.
    return overlay_path_matches(path) && trusted_ && trusted_(path);
  };
  const bool matched = decisions_.match_flow(*system_, *key, matches, generation).matched;
  decisions_.store_flow(*key, matched, now, generation);
  return matched;
}

std::shared_ptr<OverlayDaemons> new_overlay_daemons(std::string tag,
                                                    std::shared_ptr<AppSystem> system,
                                                    const common::Clock& clock) {
  auto& tables = platform::attribution::system_process_tables();
  return std::make_shared<OverlayDaemons>(
      std::move(tag), std::move(system), clock, [&tables] { return default_overlay_probe(tables); },
      [&tables](const std::string& path) { return tables.verify_protected_image(path).ok(); });
}

}  // namespace ovrim::routing_core
