#pragma once
// One connect's attempts: the checks of the stored request, the candidate paths of every back end
// that may be tried, and the loop that tries them one at a time until one runs, a failure that no
// other candidate can cure ends the connect, or the candidates, the budget or the time run out.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "connection/config/adapter_kind.hpp"
#include "connection/config/successful_paths.hpp"
#include "connection/journal/trace_scope.hpp"
#include "connection/rules/running_core.hpp"
#include "connection/uplinks/uplink.hpp"
#include "connection/wireguard_nt/nt_session.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

// The stored "start" request, as the attempts read it.
struct AttemptRequest {
  const pipe::Profile& profile;
  std::string_view private_key;  // Base64 text exactly as received
  const std::optional<pipe::VlessProfile>& vless;
  const pipe::RoutingPolicy& policy;
  std::string_view protocol_mode;
  // Whether session protection was armed when the connect task began.
  bool protection_active = false;
};

// The "routing" folder of the service data folder and the routing core's program, whose folder
// is the installation folder.
struct ServicePaths {
  std::filesystem::path routing_folder;
  std::filesystem::path core_program;
};

// The limits of the core probe after the routing core is ready. Without a time-out: 3 attempts of
// 3 s, whatever `attempts` holds; with one: `attempts` (0 counts as 1) of that time-out each.
struct CoreProbeLimits {
  std::uint8_t attempts = 0;
  std::optional<std::chrono::nanoseconds> timeout;

  friend bool operator==(const CoreProbeLimits&, const CoreProbeLimits&) = default;
};

inline constexpr CoreProbeLimits kDefaultCoreProbe{};
// While a VLESS candidate is left in mode "auto", a WireGuard attempt is given up quickly.
inline constexpr CoreProbeLimits kFastCoreProbe{2, std::chrono::milliseconds(900)};

// The routing core of a running attempt, as the session's stop and the status poll see it.
class CoreHandle {
 public:
  virtual ~CoreHandle() = default;
  // Stops the routing core and removes what its start added; "cleanupFailed" when that fails
  // (the handle can then be stopped again).
  virtual asio::awaitable<common::Status> stop() = 0;
  // Whether the routing core's process still runs.
  virtual bool running() { return false; }
  // The core probe (3 attempts of 3 s) and the IPv6 probe through the tunnel, as the status poll
  // runs them (observations recorded only where the probe's rules say so).
  virtual asio::awaitable<common::Status> run_dns_probe() {
    co_return common::make_error("dnsUnavailable", "no probe");
  }
  virtual asio::awaitable<common::Status> probe_ipv6() {
    co_return common::make_error("dnsUnavailable", "no probe");
  }
  // Whether the session's uplink still leads to the VPN server.
  virtual bool uplink_available() { return false; }
  // The controller's secret and port (the caller sets the client); none without a controller.
  virtual std::optional<ControllerAccess> controller() { return std::nullopt; }
  // Writes the rule files of `policy` for the running core. Blocking.
  virtual common::Status write_rule_files(const pipe::RoutingPolicy&) {
    return common::make_error("busy", "no routing core");
  }
  // Whether the start opened a split guard, and whether it has not been disarmed since.
  virtual bool has_split_guard() { return false; }
  virtual bool split_guard_armed() { return false; }
  // Reopens the split guard's grant window, revoking the grants of a lapsed one.
  virtual void renew_split_guard() {}
  // The guard's part of disarming session protection. Blocking.
  virtual void disarm_split_guard() {}
};

// A running attempt: its routing core, the WireGuard NT adapter beside it (that kind only), the
// path it runs on, its back-end tag and the VPN server's address as text.
struct EngineSession {
  std::unique_ptr<CoreHandle> core;
  Path path;
  journal::BackendContext backend;
  std::string server_address;
  std::shared_ptr<NtSession> nt;
};

// The arguments of one back-end start.
struct BackendStart {
  const Uplink& uplink;
  const AttemptRequest& request;
  const ServicePaths& paths;
  const Path& path;
  journal::BackendContext backend;  // in force while the start runs
  CoreProbeLimits limits;
};

// What the attempts reach outside themselves. The token check, the back-end start and the uplink
// query are required; the others default to the system's.
struct AttemptServices {
  // Unix seconds of every "now" (the system clock).
  const common::Clock* clock = &common::SystemClock::instance();
  // "cancelled" once the connect's generation moved on, "connectionTimedOut" once its deadline
  // has passed; else nothing.
  std::function<std::optional<std::string>()> token_check;
  // Sets the connecting stage "fallback" while the connect's generation is current.
  std::function<void()> set_fallback_stage;
  std::function<common::Status(const std::filesystem::path&)> create_protected_directory;
  ProtectedPathCheck verify_protected_path;
  // The uplinks that carry the route to the server, best first; "networkUnavailable" for none.
  std::function<common::Result<std::vector<Uplink>>(const common::IpAddress&)> uplink_route;
  std::function<asio::awaitable<common::Result<EngineSession>>(BackendStart)> start_backend;
};

// The system's folder creation and protection check in `services`, where they are left empty.
AttemptServices with_system_defaults(AttemptServices services);

// The WireGuard NT clock test: the persisted handshake clock of the key (whole seconds) and the
// profile's handshake seed may lie at most 2 s ahead of `now`.
bool nt_clock_allows(const AttemptRequest& request, const std::filesystem::path& routing_folder,
                     std::uint64_t now);

asio::awaitable<common::Result<EngineSession>> run_engine_attempts(const AttemptRequest& request,
                                                                   const ServicePaths& paths,
                                                                   AttemptServices services);

}  // namespace ovrim::connection
