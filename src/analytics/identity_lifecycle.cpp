/*
 * Keeps the stored identity in step with the configuration and stamps new events with it.
 * reconcile_identity reads the purge marker, lets decide choose an action, runs reset_identity if
 * a purge is due, then saves and prunes. The functions share the identity held by the QueueStore
 * and edit it in place, so a change must be saved to outlast the process. new_event may start a
 * session and store its start event, but leaves storing the returned event to its caller.
 */
#include "analytics/identity_lifecycle.hpp"

#include "analytics/time_text.hpp"
#include "common/json.hpp"

namespace ovrim::analytics {

bool capture_allowed(const AnalyticsConfig& config, std::int64_t now) {
  return config.capture_enabled && validate_config(config) && now < config.expires_at_ms;
}

common::Result<std::optional<bool>> load_purge_marker(QueueStore& store) {
  auto text = store.load_metadata("purge");
  if (!text) return text.error();
  if (!*text) return std::optional<bool>{};
  auto value = common::json::parse(**text);
  if (!value || !value->is_bool()) {
    return common::make_error(common::json::kInvalidJson, "purge marker is not a boolean");
  }
  return std::optional<bool>(value->as_bool());
}

// Works in three stages: commit the marker with a new, disabled identity, delete the events in
// pages, then clear the rest and the marker. A crash between them leaves the marker, and the next
// reconcile_identity purges again.
common::Status reset_identity(QueueStore& store, bool final_enabled,
                              const std::function<void()>& after_marker) {
  auto& id = store.identity();
  // id refers to the store's own identity, so the counters must be copied before the next line
  // replaces it.
  const AnalyticsDiagnostics counters = id.diagnostics;
  id = new_identity(false, store.config().expires_at_ms);
  id.diagnostics = counters;

  auto marked = store.with_transaction([&]() -> common::Status {
    if (auto st = store.store_metadata("purge", final_enabled ? "true" : "false"); !st) return st;
    return store.save_identity();
  });
  if (!marked) return marked;
  if (after_marker) after_marker();

  // Deleted ids drop out of the next fetch, so the loop ends on an empty page. With pages of 64,
  // 150 events go as 64, 64 and 22, in three transactions.
  for (;;) {
    auto ids = store.any_event_ids();
    if (!ids) return ids.error();
    if (ids->empty()) break;
    auto deleted = store.with_transaction([&]() -> common::Status {
      for (const auto& event_id : *ids) {
        if (auto st = store.delete_event(event_id); !st) return st;
      }
      return {};
    });
    if (!deleted) return deleted;
  }

  // The marker goes in the same commit that sets the final state, so a crash cannot leave the
  // purge unfinished without a marker.
  return store.with_transaction([&]() -> common::Status {
    if (auto st = store.database().exec("DELETE FROM operations"); !st) return st;
    if (auto st = store.database().exec("DELETE FROM metadata WHERE key IN ('release','purge')");
        !st) {
      return st;
    }
    store.identity().enabled = final_enabled;
    return store.save_identity();
  });
}

namespace {

enum class Reconcile { Nothing, PurgeEnrolled, PurgeNotEnrolled, SetCutOff };

Reconcile decide(std::optional<bool> marker, bool allowed, const AnalyticsIdentity& id,
                 std::int64_t cut_off) {
  // A marker outranks the rest, and a marker of true still ends disabled when capture is no longer
  // allowed.
  if (marker) return *marker && allowed ? Reconcile::PurgeEnrolled : Reconcile::PurgeNotEnrolled;
  if (!allowed) return Reconcile::PurgeNotEnrolled;
  if (id.enabled) return id.enrolled_expires_at_ms ? Reconcile::Nothing : Reconcile::SetCutOff;
  if (!id.enrolled_expires_at_ms) return Reconcile::PurgeEnrolled;
  // Re-enrol only for a build whose cut-off lies more than a day beyond the enrolled one.
  const bool later = cut_off > *id.enrolled_expires_at_ms &&
                     cut_off - *id.enrolled_expires_at_ms > kReenrolSlackMs;
  // A cut-off 86400000 ms later changes nothing; 86400001 ms later purges and enrols again.
  return later ? Reconcile::PurgeEnrolled : Reconcile::Nothing;
}

}  // namespace

common::Status reconcile_identity(QueueStore& store, std::int64_t now) {
  const bool allowed = capture_allowed(store.config(), now);
  auto marker = load_purge_marker(store);
  if (!marker) return marker.error();
  switch (decide(*marker, allowed, store.identity(), store.config().expires_at_ms)) {
    case Reconcile::PurgeEnrolled:
      if (auto st = reset_identity(store, true); !st) return st;
      break;
    case Reconcile::PurgeNotEnrolled:
      if (auto st = reset_identity(store, false); !st) return st;
      break;
    case Reconcile::SetCutOff:
      store.identity().enrolled_expires_at_ms = store.config().expires_at_ms;
      break;
    case Reconcile::Nothing:
      break;
  }
  // SetCutOff has changed the identity in memory alone, so it depends on this save.
  if (auto st = store.save_identity(); !st) return st;
  return store.prune_events(now);
}

namespace {

// Applies the session rule; true when a new session was started.
bool advance_session(AnalyticsIdentity& id, std::int64_t time, bool interactive) {
  std::int64_t d = 0;
  const bool overflow = __builtin_sub_overflow(time, id.last_activity, &d);
  // Measured from the last activity, 1799999 ms later or 300000 ms earlier keeps the session, and
  // 1800000 ms later or 300001 ms earlier ends it. A background event starts one just when
  // last_activity is 0.
  const bool start = id.last_activity == 0 ||
                     (interactive && (overflow || d < -kSessionBackwardMs || d >= kSessionIdleMs));
  if (start) {
    id.session = common::new_uuid_v4();
    id.last_activity = time;
  } else if (interactive) {
    // This may move backwards when the clock did, so the next gap counts from the earlier time.
    id.last_activity = time;
  }
  return start;
}

}  // namespace

common::Result<CapturedEvent> new_event(QueueStore& store, Member event_name,
                                        std::string_view event_id, std::int64_t time,
                                        bool interactive) {
  auto& id = store.identity();
  // Must run before the stamping below, which reads id.session.
  const bool new_session = advance_session(id, time, interactive);
  const auto& config = store.config();

  CapturedEvent event;
  event.schema_version = 1;
  event.event_id = std::string(event_id);
  event.set(Field::project, 0);    // "vpn"
  event.set(Field::component, 1);  // "desktop"
  event.set(Field::platform, 2);   // "windows"
  event.set(Field::environment, config.qa ? 1 : 0);
  event.set(Field::release_channel, config.release_channel);
  event.set(Field::sdk_version, 0);  // "0.1.0"
  event.set(Field::event_name, event_name);
  event.app_version = config.app_version;
  event.app_build = config.app_build;
  event.subject_id = common::format_uuid(id.subject);
  event.session_id = common::format_uuid(id.session);
  event.occurred_at = format_unix_ms(time);

  if (new_session) {
    // The copy carries the same session and time under its own event id, and is stored before the
    // caller can store the event that caused it.
    CapturedEvent started = event;
    started.event_id = common::format_uuid(common::new_uuid_v4());
    started.set(Field::event_name, event_names::session_started);
    if (auto st = store.insert_event(started, time); !st) return st.error();
  }
  return event;
}

}  // namespace ovrim::analytics
