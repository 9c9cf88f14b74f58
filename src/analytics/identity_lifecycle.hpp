#pragma once
// The life of the analytics identity: purge and renewal (crash-safe through the "purge" marker),
// reconciliation with the configuration at every open, and the session each new event joins.

#include <cstdint>
#include <functional>
#include <optional>

#include "analytics/captured_event.hpp"
#include "analytics/queue_store.hpp"
#include "common/result.hpp"

namespace ovrim::analytics {

inline constexpr std::int64_t kSessionIdleMs = 1800000;     // 30 minutes
inline constexpr std::int64_t kSessionBackwardMs = 300000;  // 5 minutes
inline constexpr std::int64_t kReenrolSlackMs = 86400000;   // one day

// Capture may run: switched on, a valid configuration, and before the build's cut-off.
bool capture_allowed(const AnalyticsConfig& config, std::int64_t now);

// The purge marker: none, or the enabled state the interrupted purge was to end with.
common::Result<std::optional<bool>> load_purge_marker(QueueStore& store);

// Replaces the identity and deletes everything queued under it, ending enrolled as given.
// `after_marker` runs once the marker transaction has committed (a test seam for crashes).
common::Status reset_identity(QueueStore& store, bool final_enabled,
                              const std::function<void()>& after_marker = {});

// Runs right after the store opens: finishes an interrupted purge, purges when capture is not
// allowed, re-enrols a disabled identity for a later cut-off, then saves and prunes.
common::Status reconcile_identity(QueueStore& store, std::int64_t now);

// The base event for a capture, stamped with the identity; starts a new session (and stores its
// "session_started" event first) when the session rule says so.
common::Result<CapturedEvent> new_event(QueueStore& store, Member event_name,
                                        std::string_view event_id, std::int64_t time,
                                        bool interactive);

}  // namespace ovrim::analytics
