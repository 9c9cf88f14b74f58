#pragma once
// Everything the desktop host knows about the user, the service and the tunnel: one record behind
// the host's state lock, with the phase the windows show and the rules that derive it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/sign_in.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "host/preferences.hpp"
#include "pipe/records.hpp"

namespace ovrim::host {

enum class HostPhase : std::uint8_t {
  kLoading = 0,
  kSignedOut = 1,
  kSigningIn = 2,
  kAccess = 3,
  kSetup = 4,
  kUpdate = 5,
  kDisconnected = 6,
  kConnecting = 7,
  kConnected = 8,
  kDisconnecting = 9,
  kUpdating = 10,
  kRestarting = 11,
  kUninstalled = 12,
};

// The phase's JSON name; a value outside 1..12 is "loading".
std::string_view phase_name(std::uint8_t value);
inline std::string_view phase_name(HostPhase phase) {
  return phase_name(static_cast<std::uint8_t>(phase));
}

// The phase a service reply's phase text gives. Phases outside setup..disconnecting are kept;
// otherwise the text must be one of the four service phases ("invalid_response" else), and the
// update flag turns a mapped phase into update.
common::Result<HostPhase> service_phase(HostPhase current, std::string_view text, bool update);

// The state object: the dynamic keys of the snapshot, in ascending byte order.
using StateObject = std::map<std::string, common::json::Value, std::less<>>;

// A JSON text value.
common::json::Value text_value(std::string_view text);

// A key that reads as a flag is true only when its value is the JSON value true.
bool state_flag(const StateObject& object, std::string_view key);
// The key's value when it is a text.
std::optional<std::string_view> state_text(const StateObject& object, std::string_view key);
void set_state(StateObject& object, std::string_view key, common::json::Value value);
void set_state_text(StateObject& object, std::string_view key, std::string_view text);
void set_state_null(StateObject& object, std::string_view key);

// Deep equality of two JSON values; objects compare member by member in their order.
bool json_equal(const common::json::Value& a, const common::json::Value& b);
bool json_equal(const StateObject& a, const StateObject& b);

// The background maintenance's timers and counters (Unix seconds where a time). Only the
// maintenance round writes them, except the update check's own members.
struct MaintenanceState {
  // Traffic: the start of the current window and the byte total then; the last whole window.
  std::uint64_t traffic_sample_at = 0;
  std::uint64_t traffic_sample_bytes = 0;
  std::uint64_t traffic_window_bytes = 0;
  bool traffic_window_valid = false;
  // No automatic reconnect before `reconnect_at`; the delay the next unexpected drop adds.
  std::uint64_t reconnect_at = 0;
  std::uint64_t reconnect_backoff = 2;
  std::uint64_t account_checked_at = 0;
  std::uint64_t catalog_fetched_at = 0;
  std::uint64_t next_auto_update_at = 0;
  std::uint32_t auto_update_attempts = 0;
  bool auto_update_failure_counted = false;
  // Service status: consecutive failed requests, the first reply at this app's version seen, the
  // system-proxy warning raised in the current connected period.
  std::uint32_t status_failures = 0;
  bool service_version_seen = false;
  bool proxy_warning_raised = false;
  // The update check's: not before this time; failed checks since the last success; the offer
  // it keeps.
  std::uint64_t next_update_check_at = 0;
  std::uint32_t update_check_failures = 0;
  std::optional<pipe::SignedUpdate> kept_offer;
};

struct HostState {
  Preferences preferences;
  std::optional<account::SignInAttempt> pending_sign_in;
  StateObject object;
  // The previous reply snapshot (without its revision), for the revision rule.
  std::optional<StateObject> last_snapshot;
  // The last (phase, error) pair written to the journal as "stateChanged".
  std::optional<std::pair<std::string, std::string>> last_journaled;
  // Whether each application path could be examined; filled lazily, rebuilt when a window shows.
  std::map<std::string, bool, std::less<>> app_availability;
  std::uint64_t revision = 0;
  bool desired_connected = false;
  bool ui_visible = false;
  bool service_session_active = false;
  bool service_connected = false;
  // Unix seconds of the last successful account read.
  std::uint64_t last_account_check = 0;
  HostPhase phase = HostPhase::kLoading;
  MaintenanceState maintenance;
};

// Recomputes the phase from "username", "access", "setupComplete", "updateRequired" and
// `service_connected`; uninstalled stays uninstalled. The caller holds the state lock.
void derive_phase(HostState& state);

// Connected or disconnected, as the service last reported.
HostPhase connection_phase(const HostState& state);

}  // namespace ovrim::host
