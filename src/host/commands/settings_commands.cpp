#include "host/commands/settings_commands.hpp"

#include <mutex>
#include <optional>

#include "account/api_errors.hpp"
#include "common/clock.hpp"
#include "host/backend/connect_flow.hpp"
#include "host/backend/provisioning.hpp"
#include "host/core/host_codes.hpp"
#include "host/marker_files.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

bool bool_argument(const json::Value& request, std::string_view key, bool& out) {
  const json::Value* value = request.find(key);
  if (value == nullptr || !value->is_bool()) return false;
  out = value->as_bool();
  return true;
}

// The service's protection state after the kill-switch steps; none when the request has no
// "killSwitch" bool.
asio::awaitable<common::Result<std::optional<bool>>> protection_steps(Host& host,
                                                                      const json::Value& request) {
  bool kill_switch = false;
  if (!bool_argument(request, "killSwitch", kill_switch)) co_return std::optional<bool>{};
  ServiceLink& service = *host.hooks().service;
  const pipe::Command status_command{pipe::Status{}};
  auto status = co_await service.send(status_command);
  if (!status) co_return status.error();
  if (!status->supports_session_protection) co_return common::make_error("updateRequired");
  bool protection = status->protection_active;
  if (kill_switch && !protection) {
    // The material must be at hand before protection is armed at the next connection.
    auto cached = cached_connection(host.backend(), common::unix_now(host.clock()));
    if (!cached) {
      auto provisioned = co_await provision_connection(host);
      if (!provisioned) co_return provisioned.error();
    }
  } else if (!kill_switch && protection) {
    const pipe::Command disarm{pipe::DisarmProtection{}};
    auto disarmed = co_await service.send(disarm);
    if (!disarmed) co_return disarmed.error();
    if (disarmed->error || disarmed->protection_active) {
      co_return common::make_error("cleanupFailed");
    }
    protection = false;
  }
  co_return std::optional<bool>(protection);
}

// The keys of a settings request into the state and the preferences, in order (the state lock
// held). A failing key leaves those before it applied.
common::Status apply_settings(const CommandContext& context, HostState& state,
                              const json::Value& request, std::optional<bool> protection) {
  if (protection) {
    set_state(state.object, "protectionActive", json::Value::make_bool(*protection));
  }
  Preferences& preferences = state.preferences;
  if (const json::Value* language = request.find("language");
      language != nullptr && language->is_string()) {
    if (language->as_string() == "en") {
      preferences.language = Language::kEn;
    } else if (language->as_string() == "ru") {
      preferences.language = Language::kRu;
    } else {
      return common::make_error(kInvalidRequest, "language");
    }
  }
  if (const json::Value* mode = request.find("protocolMode"); mode != nullptr && !mode->is_null()) {
    bool known = false;
    for (auto candidate : {ProtocolMode::kAuto, ProtocolMode::kVless, ProtocolMode::kWireguard}) {
      if (mode->is_string() && mode->as_string() == protocol_mode_name(candidate)) {
        preferences.protocol_mode = candidate;
        known = true;
      }
    }
    if (!known) return common::make_error(kInvalidRequest, "protocolMode");
  }
  bool launch = false;
  if (bool_argument(request, "launchAtLogin", launch)) {
    auto written = set_launch_at_login(context.shell, launch);
    if (!written) return written;
    preferences.launch_at_login = launch;
  }
  (void)bool_argument(request, "killSwitch", preferences.kill_switch);
  (void)bool_argument(request, "autoConnect", preferences.auto_connect);
  (void)bool_argument(request, "showTrafficSpeed", preferences.show_traffic_speed);
  return {};
}

}  // namespace

asio::awaitable<common::Status> connect_operation(Host& host, const json::Value& request,
                                                  std::uint64_t generation) {
  bool automatic = false;
  (void)bool_argument(request, "automatic", automatic);
  DataFolder& folder = host.backend().folder();
  if (automatic) {
    auto restore = load_restore_internet(folder);
    if (!restore) co_return restore.error();
    // The user asked for the internet back: no automatic connection until they connect.
    if (*restore == true) co_return common::Status{};
  } else {
    auto removed = folder.remove(kRestoreInternetFile);
    if (!removed) co_return removed;
  }
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    const HostPhase phase = state.phase;
    if ((phase == HostPhase::kConnecting && state.service_session_active) ||
        (phase == HostPhase::kConnected && state.service_connected) ||
        phase == HostPhase::kUpdating || phase == HostPhase::kRestarting ||
        phase == HostPhase::kUninstalled) {
      co_return common::Status{};
    }
    state.maintenance.reconnect_at = 0;
    state.maintenance.reconnect_backoff = MaintenanceState{}.reconnect_backoff;
    state.preferences.desired_connected = true;
    auto saved = save_preferences(folder, state.preferences);
    if (!saved) co_return saved;
  }
  const ConnectRequest connection{generation, !automatic, OwnPlaces::kOperation};
  co_return co_await connect(host, connection);
}

asio::awaitable<common::Status> settings_operation(const CommandContext& context, Host& host,
                                                   const json::Value& request) {
  auto protection = co_await protection_steps(host, request);
  if (!protection) co_return protection.error();
  std::lock_guard lock(host.state_mutex);
  auto applied = apply_settings(context, host.state, request, *protection);
  if (!applied) co_return applied;
  co_return save_preferences(host.backend().folder(), host.state.preferences);
}

}  // namespace ovrim::host
