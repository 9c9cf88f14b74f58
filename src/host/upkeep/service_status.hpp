#pragma once
// The service's "status" as the host takes it over once per maintenance round: the reply's
// connection, policy, traffic and update fields copied into the state and its phase; a failed
// request judged by the service's state in the service manager; the system-proxy warning; the
// confirmation of an installed update.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"
#include "pipe/reply.hpp"

namespace ovrim::host {

// Failed requests in a row from which a running but silent service is shown as unavailable.
inline constexpr std::uint32_t kStatusFailuresShown = 3;
inline constexpr std::uint64_t kMinReconnectBackoff = 2;
inline constexpr std::uint64_t kMaxReconnectBackoff = 60;

// What the rest of the round does after the status.
struct StatusResult {
  std::uint64_t traffic_total = 0;
  std::optional<std::string> ready_version;
  bool install_now = false;
  bool pass_ends = false;
  // The service runs this app's version for the first time here, or is installing it: the
  // staged offer goes and the update is confirmed (confirm_update_task).
  bool confirm_update = false;
};

// Takes the outcome of the round's "status" request into the state. `service_state` is the
// service manager's word when the request failed. The caller holds the state lock.
StatusResult apply_status_result(Host& host, const common::Result<pipe::Reply>& reply,
                                 std::optional<std::string_view> service_state, bool proxy_active,
                                 std::uint64_t generation);

// Removes "staged-update.json" and sends "confirmUpdate" for this app's version; what either
// gives is not read. Spawned, never awaited.
asio::awaitable<void> confirm_update_task(std::shared_ptr<Host> host);

// Keeps the warning "systemProxyActive" in `error` while connected through a system proxy,
// raised once per connected period and never over another word. True when just raised.
bool apply_proxy_warning(bool connected, bool proxy_active, bool& raised, StateObject& object);

// The progress says this app's version is being installed.
bool is_installing_version(const std::optional<pipe::Progress>& progress);

// After an unexpected drop or a failed automatic connect: no reconnect before now plus the
// current delay, and the delay doubled up to its bound.
void arm_reconnect(MaintenanceState& maintenance, std::uint64_t now);

// Whether the proxy settings send traffic to a proxy: a proxy server named while the proxy is
// enabled, or an automatic configuration address (blank texts do not count).
bool proxy_settings_active(std::optional<std::uint32_t> proxy_enable,
                           const std::optional<std::string>& proxy_server,
                           const std::optional<std::string>& auto_config_url);

}  // namespace ovrim::host
