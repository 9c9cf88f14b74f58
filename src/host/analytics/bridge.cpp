/*
 * Turns host events into analytics captures. Page interactions pass through name lookups and
 * consistency checks before they reach the sink. Connect and disconnect operations are remembered
 * as pending records stamped with a generation, and a later service reply takes the matching
 * record and captures its end or its next stage. The records live in HostAnalytics behind one lock
 * each and change even when there is no sink, so operation tracking does not depend on analytics
 * being on.
 */
#include "host/analytics/bridge.hpp"

#include <algorithm>
#include <array>

#include "analytics/client.hpp"
#include "analytics/operations.hpp"

namespace ovrim::host {
namespace {

using analytics::Field;
using analytics::Member;
using namespace std::string_view_literals;

// Shared error code for a value of the wrong type and for a name outside the vocabulary; only the
// detail text differs.
constexpr std::string_view kUnknownName = "invalid_request";

// Actions that carry a toggle state.
constexpr std::array kToggleActions{"vpn.routing.toggle"sv, "vpn.traffic_speed.toggle"sv,
                                    "vpn.routing.exception.toggle"sv};
constexpr std::string_view kTabSelect = "vpn.tab.select";
// The placements the host captures, and the tabs whose selection it captures.
constexpr std::array kHostPlacements{"connection"sv, "settings"sv, "account"sv, "onboarding"sv};
// Narrower than the vocabulary check: a tab name that the lookup accepts is still dropped if it is
// not listed here.
constexpr std::array kCapturedTabs{"account"sv, "general"sv, "routing"sv,
                                   "updates"sv, "agents"sv,  "support"sv};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

common::Result<Member> member_named(Field field, const common::json::Value& value) {
  if (!value.is_string()) return common::make_error(kUnknownName, "not a string");
  const auto member = analytics::member_of(field, value.as_string());
  if (!member) return common::make_error(kUnknownName, "unknown name");
  return *member;
}

// A key that is missing, null, of another type or unknown counts as absent.
std::optional<Member> optional_member(Field field, const common::json::Value& request,
                                      std::string_view key) {
  const auto* value = request.find(key);
  if (value == nullptr) return std::nullopt;
  auto member = member_named(field, *value);
  if (!member) return std::nullopt;
  return *member;
}

// Capture, set_active and refresh_enabled dereference the client unchecked, so it must not be
// null; client_sink ensures that before building one.
class ClientSink final : public AnalyticsSink {
 public:
  explicit ClientSink(std::unique_ptr<analytics::AnalyticsClient> client)
      : client_(std::move(client)) {}
  // Gives the client to drop_client, so shutdown goes through the analytics operations and not
  // through the pointer's own destructor.
  ~ClientSink() override { analytics::drop_client(std::move(client_)); }
  void capture(analytics::CaptureRequest request) override {
    (void)analytics::capture(*client_, std::move(request));
  }
  void set_active(bool active) override { analytics::set_active(*client_, active); }
  void refresh_enabled() override { analytics::refresh_enabled(*client_); }
  analytics::AnalyticsClient* client() override { return client_.get(); }

 private:
  std::unique_ptr<analytics::AnalyticsClient> client_;
};

// The check and the clearing happen under one lock, so of two threads reporting the same phase
// only one gets the id. With a record pending under generation 4, a call with 3 returns false and
// leaves both the record and `id` untouched.
bool take_pending(std::mutex& mutex, PendingOperation& record, std::uint64_t generation,
                  common::Uuid& id) {
  std::lock_guard lock(mutex);
  if (!record.pending || record.generation != generation) return false;
  id = record.id;
  record = {};
  return true;
}

}  // namespace

std::unique_ptr<AnalyticsSink> client_sink(std::unique_ptr<analytics::AnalyticsClient> client) {
  // No client means no sink, and a null sink is what the functions below read as analytics being
  // off.
  if (!client) return nullptr;
  return std::make_unique<ClientSink>(std::move(client));
}

// Returns a copy made under the lock, so the record may have changed by the time the caller looks
// at it.
PendingOperation HostAnalytics::connect() const {
  std::lock_guard lock(connect_mutex_);
  return connect_;
}
PendingOperation HostAnalytics::disconnect() const {
  std::lock_guard lock(disconnect_mutex_);
  return disconnect_;
}
void HostAnalytics::set_connect(const PendingOperation& operation) {
  std::lock_guard lock(connect_mutex_);
  connect_ = operation;
}
void HostAnalytics::set_disconnect(const PendingOperation& operation) {
  std::lock_guard lock(disconnect_mutex_);
  disconnect_ = operation;
}
bool HostAnalytics::take_connect(std::uint64_t generation, common::Uuid& id) {
  return take_pending(connect_mutex_, connect_, generation, id);
}
bool HostAnalytics::take_disconnect(std::uint64_t generation, common::Uuid& id) {
  return take_pending(disconnect_mutex_, disconnect_, generation, id);
}
void HostAnalytics::clear_connect() { set_connect({}); }
void HostAnalytics::clear_disconnect() { set_disconnect({}); }

common::Result<Member> analytics_action_name(const common::json::Value& value) {
  return member_named(Field::action_id, value);
}
common::Result<Member> analytics_placement_name(const common::json::Value& value) {
  return member_named(Field::placement, value);
}
common::Result<Member> analytics_state_name(const common::json::Value& value) {
  return member_named(Field::control_state, value);
}
common::Result<Member> analytics_tab_name(const common::json::Value& value) {
  return member_named(Field::screen_id, value);
}

// Action and placement are required and must be known names; state and tab are then checked
// against the action. The sink is tested last, so a bad request is dropped the same way with or
// without one.
void parse_analytics_interaction(HostAnalytics& part, const common::json::Value& request) {
  if (!request.is_object()) return;
  const auto* action_value = request.find("analyticsAction");
  const auto* placement_value = request.find("analyticsPlacement");
  if (action_value == nullptr || placement_value == nullptr) return;
  const auto action = analytics_action_name(*action_value);
  const auto placement = analytics_placement_name(*placement_value);
  if (!action || !placement) return;
  const std::string_view action_text = analytics::name_of(Field::action_id, *action);
  if (!one_of(analytics::name_of(Field::placement, *placement), kHostPlacements)) return;
  const auto state = optional_member(Field::control_state, request, "analyticsState");
  const auto tab = optional_member(Field::screen_id, request, "screen");
  // Toggle actions need a state and other actions must not have one. An unknown state counts as
  // absent, so "vpn.routing.toggle" with a misspelt state is dropped, as is "vpn.tab.select" with
  // a valid one.
  if (state.has_value() != one_of(action_text, kToggleActions)) return;
  const bool selects_tab = action_text == kTabSelect;
  if (tab.has_value() != selects_tab) return;
  // The tab holds a value here, because the comparison above has already returned for a tab
  // selection without one.
  if (selects_tab && !one_of(analytics::name_of(Field::screen_id, *tab), kCapturedTabs)) return;
  if (part.sink() == nullptr) return;
  // The tab selection is not a toggle action, so at most one of state and tab is present from here
  // on.
  if (!state && !tab) {
    part.sink()->capture(analytics::ControlActivated{*placement, *action});
    return;
  }
  // The missing half is filled with its field's absent member: a tab selection carries no state, a
  // toggle no screen.
  part.sink()->capture(
      analytics::ControlToggled{state.value_or(analytics::absent(Field::control_state)), *placement,
                                tab.value_or(analytics::absent(Field::screen_id)), *action});
}

// Words match exactly, so "forbidden" gives failed with "authentication", while "Forbidden" falls
// through to failed with "unknown". Only a cancellation has no category.
std::pair<Member, std::optional<Member>> outcome_of(std::string_view word) {
  namespace outcomes = analytics::outcomes;
  const auto category = [](std::string_view name) {
    return analytics::member_of(Field::failure_category, name);
  };
  if (word == "cancelled") return {outcomes::cancelled, std::nullopt};
  if (word == "unavailable" || word == "networkUnavailable") {
    return {outcomes::failed, category("network")};
  }
  if (word == "setupRequired" || word == "approvalRequired") {
    return {outcomes::failed, category("permission")};
  }
  if (word == "forbidden" || word == "unauthorized" || word == "signInRequired") {
    return {outcomes::failed, category("authentication")};
  }
  return {outcomes::failed, category("unknown")};
}

// Captures the finish only; a pending record for the same operation stays until the caller clears
// it.
void failure_category(HostAnalytics& part, const common::Uuid& operation_id,
                      std::string_view word) {
  const auto [outcome, category] = outcome_of(word);
  if (part.sink() == nullptr) return;
  part.sink()->capture(analytics::OperationFinished{outcome, category, operation_id});
}

// The id is created and returned without a sink too, so callers can use it either way. The one
// version text fills both leading fields of the release.
common::Uuid capture_update_started(HostAnalytics& part, std::string_view version) {
  const common::Uuid id = common::new_uuid_v4();
  if (part.sink() != nullptr) {
    analytics::Release target{std::string(version), std::string(version),
                              analytics::channels::stable};
    part.sink()->capture(analytics::UpdateStarted{std::move(target), id});
  }
  return id;
}

void capture_if_enabled(HostAnalytics& part, analytics::CaptureRequest request) {
  if (part.sink() != nullptr) part.sink()->capture(std::move(request));
}

// A reply with an error leaves both records pending. The connected flag and the phase must agree:
// not connected with a phase other than "disconnected" changes nothing.
void track_connection_outcome(HostAnalytics& part, std::uint64_t generation,
                              const pipe::Reply& reply) {
  if (reply.error) return;
  common::Uuid id;
  if (reply.connected && reply.phase == "connected") {
    // Taking the record before capturing means a repeated reply for the same generation finds
    // nothing and is not captured twice. A connect is reported as reaching the engine-ready stage,
    // not as finished.
    if (part.take_connect(generation, id)) {
      capture_if_enabled(part, analytics::OperationStage{analytics::stages::engine_ready, id});
    }
  } else if (!reply.connected && reply.phase == "disconnected") {
    if (part.take_disconnect(generation, id)) {
      capture_if_enabled(
          part, analytics::OperationFinished{analytics::outcomes::succeeded, std::nullopt, id});
    }
  }
}

// The records are dropped without a finish event, so a later reply cannot complete an operation
// begun before the account change.
void refresh_enabled(HostAnalytics& part) {
  part.clear_connect();
  part.clear_disconnect();
  if (part.sink() != nullptr) part.sink()->refresh_enabled();
}

// A pending connect is cancelled whatever its generation; `generation` applies only to the new
// disconnect. The cancellation is captured before the disconnect's start, so events arrive in the
// order they happened.
common::Uuid start_disconnect_operation(HostAnalytics& part, std::uint64_t generation) {
  const PendingOperation connect = part.connect();
  if (connect.pending) {
    failure_category(part, connect.id, "cancelled");
    part.clear_connect();
  }
  const common::Uuid id = common::new_uuid_v4();
  part.set_disconnect({true, id, generation});
  capture_if_enabled(part, analytics::OperationStarted{analytics::triggers::user,
                                                       analytics::actions::disconnect, id});
  return id;
}

}  // namespace ovrim::host
