#pragma once
// The connection engine of the service: the attempts of a connect over the machine's uplinks, the
// back-end start of each candidate and the stop of the running session with its owed clean-up.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/attempts/engine_attempts.hpp"
#include "connection/attempts/session_stop.hpp"
#include "service/connection_engine.hpp"

namespace ovrim::service {

// One candidate's back-end start, with the connect's cancellation watch.
using BackendStarter = std::function<asio::awaitable<common::Result<connection::EngineSession>>(
    connection::BackendStart, CancellationWatch)>;

// The back-end start of a build whose kinds cannot bring a tunnel up yet: every kind answers
// "adapterUnavailable", which rules it out and moves on to the next.
BackendStarter unavailable_backends();

// The routing core's start for every kind (the NT kind with its adapter first), with the
// blocking work on `blocking`.
BackendStarter routing_core_backends(asio::any_io_executor blocking);

struct TunnelEngineOptions {
  BackendStarter start_backend = unavailable_backends();
  // The uplinks to a server; the machine's tables (without uplink records) when empty.
  std::function<common::Result<std::vector<connection::Uplink>>(const common::IpAddress&)>
      uplink_route;
  // The folder creation and protection check; the system's when empty.
  std::function<common::Status(const std::filesystem::path&)> create_protected_directory;
  connection::ProtectedPathCheck verify_protected_path;
  connection::CleanupSteps cleanup = connection::system_cleanup_steps();
  const common::Clock* clock = &common::SystemClock::instance();
};

// The service's engine session around the attempts' session.
class RunningSession final : public EngineSession {
 public:
  explicit RunningSession(connection::EngineSession inner);

  std::optional<connection::EngineSession>& inner() { return inner_; }

  std::optional<std::string> backend_name() const override;
  std::string transport_label() const override;
  ControllerAccess controller_access() const override;
  common::Status write_rule_files(const pipe::RoutingPolicy& policy) override;
  common::Status disarm_session_protection() override;
  bool check_core_exit() override;
  bool is_wireguard_nt() const override;
  std::optional<std::string> verify_nt_routes() override;
  common::Result<bool> nt_adapter_state() override;
  bool uplink_available() override;
  asio::awaitable<std::optional<std::string>> run_dns_probe() override;
  asio::awaitable<std::optional<std::string>> probe_ipv6() override;
  // An armed split guard wants its grant window renewed by every poll's probe; once disarmed, the
  // probe keeps its interval.
  SplitGuardMode split_guard_mode() const override;
  void prune_guard_leases() override;
  // The VPN server's address and the uplink's network identity: the key under which a degraded
  // IPv6 path is remembered.
  UplinkIdentity uplink_identity() const override;

 private:
  std::optional<connection::EngineSession> inner_;
  std::shared_ptr<const platform::http::HttpClient> client_;
  std::shared_ptr<std::atomic<bool>> totals_missing_ = std::make_shared<std::atomic<bool>>(false);
};

class TunnelEngine final : public ConnectionEngine {
 public:
  explicit TunnelEngine(TunnelEngineOptions options = {}) : options_(std::move(options)) {}

  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) override;
  asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> run_engine_attempts(
      AttemptInput input, EnginePaths paths, CancellationWatch watch) override;
  void remember_degraded_path(std::string_view address, std::string_view name) override;

 private:
  TunnelEngineOptions options_;
};

}  // namespace ovrim::service
