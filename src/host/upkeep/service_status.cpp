/*
 * Turns the outcome of a status request into changes of the host state, plus a StatusResult
 * telling the round what to do next. Success goes through apply_reply, which compares the reply
 * with the old phase and flags before overwriting them, so the order of its steps matters. Failure
 * goes through service_unreachable, which acts at once on a missing or stopped service and waits
 * for repeated failures otherwise. The functions that change the state take no lock and rely on
 * their caller's. Slow work is left to the round or to confirm_update_task.
 */
#include "host/upkeep/service_status.hpp"

#include <algorithm>
#include <limits>

#include "account/api_errors.hpp"
#include "common/clock.hpp"
#include "common/error_codes.hpp"
#include "host/commands/update_check.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/snapshot.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

// Compares against the room left above b, so the test itself cannot overflow: with a one below the
// maximum and b = 5 the result is the maximum, where a plain sum would wrap to 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void count_failure(std::uint32_t& counter) {
  // Stops at the maximum: wrapping to 0 would make a long outage look like a fresh one.
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

bool error_is(const StateObject& object, std::string_view word) {
  // A null or absent error equals no word, so this is false then.
  return state_text(object, "error") == word;
}

bool has_username(const HostState& state) {
  return state_text(state.object, "username").has_value();
}

void service_unreachable(HostState& state, std::string_view service_state) {
  MaintenanceState& m = state.maintenance;
  StateObject& object = state.object;
  // These two words are definite, so the state changes at the first failure. The failure is still
  // counted, for a later switch to a less certain word.
  if (service_state == "missing" || service_state == "stopped") {
    count_failure(m.status_failures);
    state.service_connected = false;
    state.service_session_active = false;
    set_state_null(object, "activeTransport");
    set_state_null(object, "connectingStage");
    for (const char* key : {"statisticsAvailable", "helperInstalled", "setupComplete"}) {
      set_state(object, key, Value::make_bool(false));
    }
    set_state_text(object, "setupState", service_state);
    // Relies on the order of HostPhase: phases from kSetup to kDisconnecting fall back to setup,
    // and those outside that range, such as a sign-in, are kept.
    if (state.phase >= HostPhase::kSetup && state.phase <= HostPhase::kDisconnecting) {
      state.phase = HostPhase::kSetup;
    }
    // Not connected, so this drops the warning and rearms it for the next connection.
    apply_proxy_warning(false, false, m.proxy_warning_raised, object);
    return;
  }
  // A starting service is expected to be silent: the failure is not counted and no error is shown.
  if (service_state == "starting") {
    set_state_text(object, "setupState", "starting");
    return;
  }
  count_failure(m.status_failures);
  // Failures 1 and 2 change nothing visible; from the third the error is shown.
  if (m.status_failures >= kStatusFailuresShown) {
    set_state_text(object, "setupState", service_state == "running" ? "unreachable" : "unknown");
    set_state_text(object, "error", kServiceUnavailable);
  }
}

Value optional_text(const std::optional<std::string>& text) {
  return text ? text_value(*text) : Value();
}

// A value the reply does not give becomes null, so nothing from an earlier reply lingers. The
// caller must have read the old setupComplete before, as it is set to true here.
void copy_reply_fields(HostState& state, const pipe::Reply& reply) {
  StateObject& object = state.object;
  set_state(object, "deviceID",
            reply.device_id ? text_value(common::format_uuid(*reply.device_id)) : Value());
  set_state(object, "wireguardBackend", optional_text(reply.wireguard_backend));
  // The transport is shown while connected and the stage while connecting, even if the reply names
  // them at other times.
  set_state(object, "activeTransport",
            reply.connected ? optional_text(reply.active_transport) : Value());
  set_state(object, "connectingStage",
            reply.phase == "connecting" ? optional_text(reply.connecting_stage) : Value());
  if (reply.policy) {
    set_state(object, "appliedCountryRouting", Value::make_bool(reply.policy->country_routing));
    set_state(object, "appliedSites", text_array(reply.policy->sites));
    set_state(object, "appliedHosts", text_array(reply.policy->hosts));
    set_state(object, "appliedApps", text_array(reply.policy->apps));
  } else {
    for (const char* key :
         {"appliedCountryRouting", "appliedSites", "appliedHosts", "appliedApps"}) {
      set_state_null(object, key);
    }
  }
  set_state(object, "helperInstalled", Value::make_bool(true));
  set_state(object, "setupComplete", Value::make_bool(true));
  set_state_text(object, "setupState", "ready");
  // Any difference counts, whether the service is older or newer than the app.
  set_state(object, "remoteUpdateRequired", Value::make_bool(reply.version != kAppVersion));
  set_state(object, "statisticsAvailable", Value::make_bool(reply.statistics_available));
  set_state(object, "receivedBytes", Value::make_unsigned(reply.received_bytes));
  set_state(object, "sentBytes", Value::make_unsigned(reply.sent_bytes));
}

// The progress of the reply: the state's copy, a ready update to install, an update result.
void apply_progress(Host& host, HostState& state, const pipe::Progress& progress,
                    const pipe::Reply& reply, StatusResult& result) {
  StateObject& object = state.object;
  Preferences& prefs = state.preferences;
  set_state(object, "updateProgress", progress_value(progress));
  const bool updating = state.phase == HostPhase::kUpdating;
  // Uses service_version_seen as it was before this reply; apply_reply sets it afterwards. Setting
  // it first would keep a prepared update from being offered here.
  if (!state.maintenance.service_version_seen && reply.version == kAppVersion &&
      progress.phase == "ready" && !updating) {
    result.ready_version = progress.version;
  }
  if (progress.phase == "ready" && updating) {
    // The wish is stored for after the restart, and the last result is forgotten so that the same
    // outcome for the same version is reported again.
    prefs.resume_after_update = state.desired_connected;
    prefs.update_result_seen.reset();
    // No install without a saved wish: a failed save shows the error and leaves kUpdating.
    if (save_preferences(host.backend().folder(), prefs)) {
      result.install_now = true;
    } else {
      set_state_text(object, "error", "storageUnavailable");
      state.phase = connection_phase(state);
    }
  }
  if (progress.phase == "rolledBack" || (progress.phase == "failed" && updating)) {
    // The key names outcome and version, such as "rolledBack:0.4.6". A new key is stored and
    // shown. When later replies repeat it, the function returns early and does not raise the error
    // again, unless an update is running, which must still leave kUpdating.
    std::string key = progress.phase + ":" + progress.version;
    if (prefs.update_result_seen != key) {
      prefs.update_result_seen = std::move(key);
      (void)save_preferences(host.backend().folder(), prefs);
    } else if (!updating) {
      return;
    }
    set_state_text(object, "error", progress.error.value_or("updateFailed"));
    if (updating) state.phase = connection_phase(state);
  }
}

void apply_reply(Host& host, HostState& state, const pipe::Reply& reply, bool proxy_active,
                 std::uint64_t generation, StatusResult& result) {
  MaintenanceState& m = state.maintenance;
  StateObject& object = state.object;
  Preferences& prefs = state.preferences;
  const std::uint64_t now = common::unix_now(host.clock());
  // Read before copy_reply_fields sets the flag; the confirmation at the end depends on the old
  // value.
  const bool setup_was_complete = state_flag(object, "setupComplete");
  // Must come before the count is reset, since the count is part of the test.
  if (m.status_failures >= kStatusFailuresShown && !reply.error &&
      error_is(object, kServiceUnavailable)) {
    set_state_null(object, "error");
  }
  m.status_failures = 0;
  // The worker waits for this process to leave, so the rest of the reply is not taken over. With
  // kRestarting set, later rounds end before their status request.
  if (state.phase == HostPhase::kUpdating && reply.update_worker_waiting_for_caller) {
    set_state_null(object, "error");
    state.phase = HostPhase::kRestarting;
    result.pass_ends = true;
    return;
  }
  track_connection_outcome(host.analytics(), generation, reply);
  state.service_session_active = reply.connected || reply.phase == "connecting";
  state.service_connected = reply.connected;
  set_state(object, "protectionActive", Value::make_bool(reply.protection_active));
  // Protection already running is adopted as the user's wish when someone is signed in. A
  // preference that was not set counts as yes; an explicit false needs resume_after_update to
  // override it.
  if (reply.protection_active && has_username(state) &&
      (prefs.desired_connected.value_or(true) || prefs.resume_after_update)) {
    state.desired_connected = true;
  }
  // The state still holds the old phase, which is how a drop is recognised. The wish is given up
  // unless a resume, automatic connect or active protection speaks for it; the delay is armed
  // either way.
  if (reply.phase == "disconnected" &&
      (state.phase == HostPhase::kConnecting || state.phase == HostPhase::kConnected)) {
    if (!prefs.resume_after_update && !prefs.auto_connect && !reply.protection_active) {
      state.desired_connected = false;
    }
    arm_reconnect(m, now);
  }
  if (reply.connected) {
    m.reconnect_at = 0;
    m.reconnect_backoff = kMinReconnectBackoff;
    const bool never_checked = object.contains("updateCheckedAt")
                                   ? object.find("updateCheckedAt")->second.is_null()
                                   : true;
    // The old phase limits this to the moment of connecting. Zero makes the check due in this same
    // round, after failed checks or when there has been none.
    if (state.phase != HostPhase::kConnected && (m.update_check_failures != 0 || never_checked)) {
      m.next_update_check_at = 0;
    }
  }
  result.traffic_total = saturating_add(reply.received_bytes, reply.sent_bytes);
  copy_reply_fields(state, reply);
  if (reply.update_progress) apply_progress(host, state, *reply.update_progress, reply, result);

  const bool at_app_version = reply.version == kAppVersion;
  if (!m.service_version_seen && at_app_version) m.service_version_seen = true;
  if (auto phase = service_phase(state.phase, reply.phase, !at_app_version)) {
    state.phase = *phase;
  } else {
    set_state_text(object, "error", phase.code());
  }
  // Unlike the clearing above, this does not look at the failure count, so it also removes the
  // word when the count was already back to zero.
  if (state.phase == HostPhase::kConnected && error_is(object, kServiceUnavailable) &&
      at_app_version && reply.phase == "connected" && reply.connected && !reply.error) {
    set_state_null(object, "error");
    if (prefs.desired_connected == true) state.desired_connected = true;
  }
  // The resume has served its purpose once connected; it is saved so that a later start does not
  // act on it again.
  if (state.phase == HostPhase::kConnected && reply.connected && prefs.resume_after_update) {
    prefs.resume_after_update = false;
    (void)save_preferences(host.backend().folder(), prefs);
  }
  // Written after the clearings above so they cannot remove it, and before the proxy warning,
  // which gives way to an existing error.
  if (reply.error) set_state_text(object, "error", account::map_api_error(*reply.error));
  if (apply_proxy_warning(state.phase == HostPhase::kConnected, proxy_active,
                          m.proxy_warning_raised, object)) {
    auto record = connection::journal::new_service_event(
        connection::journal::ServiceEventKind::networkCheck, host.clock());
    record.code = std::string(common::canonical_error_code("systemProxyActive"));
    host.hooks().journal(std::move(record));
  }
  // A missing or stopped service resets setupComplete, so its first answer after that is confirmed
  // too.
  if (at_app_version && (!setup_was_complete || is_installing_version(reply.update_progress))) {
    result.confirm_update = true;
  }
}

}  // namespace

asio::awaitable<void> confirm_update_task(std::shared_ptr<Host> host) {
  // The reference stays valid because this coroutine's frame owns the host. The staged file goes
  // before the confirmation is sent.
  auto remove = [&folder = host->backend().folder()] { (void)folder.remove(kStagedUpdateFile); };
  co_await run_blocking(*host, std::move(remove));
  const pipe::Command confirm{pipe::ConfirmUpdate{std::string(kAppVersion)}};
  (void)co_await host->hooks().service->send(confirm);
}

StatusResult apply_status_result(Host& host, const common::Result<pipe::Reply>& reply,
                                 std::optional<std::string_view> service_state, bool proxy_active,
                                 std::uint64_t generation) {
  HostState& state = host.state;
  StatusResult result;
  // Any outcome ends loading except a failed request to a starting service. This comes first, so
  // the functions below work with a settled phase.
  if (state.phase == HostPhase::kLoading && !(!reply && service_state == "starting")) {
    state.phase = has_username(state) ? HostPhase::kDisconnected : HostPhase::kSignedOut;
  }
  if (!reply) {
    service_unreachable(state, service_state.value_or("unknown"));
    return result;
  }
  apply_reply(host, state, *reply, proxy_active, generation, result);
  return result;
}

bool apply_proxy_warning(bool connected, bool proxy_active, bool& raised, StateObject& object) {
  constexpr std::string_view kWarning = "systemProxyActive";
  if (!(connected && proxy_active)) {
    raised = false;
    // Clears its own word and leaves other errors alone.
    if (error_is(object, kWarning)) set_state_null(object, "error");
    return false;
  }
  if (raised) return false;
  // Set even when another error keeps the warning from being shown, so the event is journalled
  // once per connected period.
  raised = true;
  const auto it = object.find("error");
  if (it == object.end() || it->second.is_null()) set_state_text(object, "error", kWarning);
  return true;
}

bool is_installing_version(const std::optional<pipe::Progress>& progress) {
  return progress && progress->phase == "installing" && progress->version == kAppVersion;
}

void arm_reconnect(MaintenanceState& maintenance, std::uint64_t now) {
  maintenance.reconnect_at = saturating_add(now, maintenance.reconnect_backoff);
  // Starting at 2, the delays are 2, 4, 8, 16, 32 and then 60, as 64 is cut to the bound. Testing
  // for the bound before doubling avoids overflow, and a delay of 0 is lifted to 2 for the next
  // time.
  const std::uint64_t doubled = maintenance.reconnect_backoff > kMaxReconnectBackoff
                                    ? kMaxReconnectBackoff
                                    : 2 * maintenance.reconnect_backoff;
  maintenance.reconnect_backoff =
      std::min(std::max(doubled, kMinReconnectBackoff), kMaxReconnectBackoff);
}

bool proxy_settings_active(std::optional<std::uint32_t> proxy_enable,
                           const std::optional<std::string>& proxy_server,
                           const std::optional<std::string>& auto_config_url) {
  auto non_blank = [](const std::optional<std::string>& text) {
    return text && std::any_of(text->begin(), text->end(), [](char c) {
             return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f';
           });
  };
  // A missing switch counts as off. It governs the named server alone; an automatic configuration
  // address counts without it.
  const bool enabled = proxy_enable && *proxy_enable != 0;
  return (enabled && non_blank(proxy_server)) || non_blank(auto_config_url);
}

}  // namespace ovrim::host
