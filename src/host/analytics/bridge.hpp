#pragma once
// The desktop host's side of product analytics: page interactions checked against the fixed
// vocabularies, operations finished from their code word, the start of an update, the connect and
// disconnect operations closed when the service reports the phase they aimed at, and capture
// turned off after an account change.
//
// Every capture is fire-and-forget: nothing here waits or fails the host operation that called
// it. Without an analytics sink (analytics switched off at start) every capture is skipped, while
// the pending-operation records still behave as described.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "analytics/requests.hpp"
#include "analytics/value_sets.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pipe/reply.hpp"

namespace ovrim::analytics {
class AnalyticsClient;
}

namespace ovrim::host {

// What the host hands captures to. The real one is the analytics client; tests record.
class AnalyticsSink {
 public:
  virtual ~AnalyticsSink() = default;
  // Never waits; a request that cannot be queued is dropped by the client.
  virtual void capture(analytics::CaptureRequest request) = 0;
  virtual void set_active(bool active) = 0;
  // Lowers the client's enabled flag when capture may no longer run (never raises it).
  virtual void refresh_enabled() = 0;
  // The client itself, when the sink is one (for the queue barrier); nullptr otherwise.
  virtual analytics::AnalyticsClient* client() { return nullptr; }
};

// The analytics client as a sink; the client is shut down with the sink.
std::unique_ptr<AnalyticsSink> client_sink(std::unique_ptr<analytics::AnalyticsClient> client);

// A connect or disconnect operation waiting for the service to reach its phase.
struct PendingOperation {
  bool pending = false;
  common::Uuid id;
  std::uint64_t generation = 0;
};

// The host's analytics part, kept for the life of the process.
class HostAnalytics {
 public:
  explicit HostAnalytics(std::unique_ptr<AnalyticsSink> sink = nullptr) : sink_(std::move(sink)) {}
  HostAnalytics(const HostAnalytics&) = delete;
  HostAnalytics& operator=(const HostAnalytics&) = delete;

  AnalyticsSink* sink() const { return sink_.get(); }

  // Each record behind its own lock, held only while it is read or changed.
  PendingOperation connect() const;
  PendingOperation disconnect() const;
  void set_connect(const PendingOperation& operation);
  void set_disconnect(const PendingOperation& operation);
  // Clears the record when it is pending under `generation`; true when it was.
  bool take_connect(std::uint64_t generation, common::Uuid& id);
  bool take_disconnect(std::uint64_t generation, common::Uuid& id);
  void clear_connect();
  void clear_disconnect();

 private:
  std::unique_ptr<AnalyticsSink> sink_;
  mutable std::mutex connect_mutex_;
  PendingOperation connect_;
  mutable std::mutex disconnect_mutex_;
  PendingOperation disconnect_;
};

// The position of the action id (placement, toggle state, tab) a JSON value names; an error for
// an unknown id or a value that is not a string.
common::Result<analytics::Member> analytics_action_name(const common::json::Value& value);
common::Result<analytics::Member> analytics_placement_name(const common::json::Value& value);
common::Result<analytics::Member> analytics_state_name(const common::json::Value& value);
common::Result<analytics::Member> analytics_tab_name(const common::json::Value& value);

// The interaction a page reported, captured when it passes every check; dropped silently
// otherwise.
void parse_analytics_interaction(HostAnalytics& part, const common::json::Value& request);

// The outcome and failure category a code word implies (exact, case-sensitive comparison).
std::pair<analytics::Member, std::optional<analytics::Member>> outcome_of(std::string_view word);

// Captures "operation finished" for `operation_id` with the outcome of `word`.
void failure_category(HostAnalytics& part, const common::Uuid& operation_id, std::string_view word);

// A fresh operation id for an update to `version`, captured as started when there is a sink.
common::Uuid capture_update_started(HostAnalytics& part, std::string_view version);

void capture_if_enabled(HostAnalytics& part, analytics::CaptureRequest request);

// Closes the pending connect (phase connected) or disconnect (phase disconnected) operation of
// `generation` from the service's latest reply.
void track_connection_outcome(HostAnalytics& part, std::uint64_t generation,
                              const pipe::Reply& reply);

// After an account change or a sign-out: both pending operations cleared, capture re-evaluated.
void refresh_enabled(HostAnalytics& part);

// The start of a user's disconnect: a connect still tracked is finished as cancelled, and a new
// disconnect operation is started and remembered under `generation`. Gives its id.
common::Uuid start_disconnect_operation(HostAnalytics& part, std::uint64_t generation);

}  // namespace ovrim::host
