/*
 * Joins the service to the connection library: it starts back ends, runs the connect attempts and
 * wraps the resulting session for the rest of the service. run_engine_attempts gives the library a
 * set of callbacks bound to the caller's watch, and a success comes back as a RunningSession. That
 * wrapper's methods forward to the inner session's core or NT adapter; either may be absent, so
 * they check first and answer with a fallback. stop_engine_session empties the wrapper's inner
 * slot through the library and drops the wrapper only after a successful stop.
 */
#include "service/tunnel_engine.hpp"

#include <map>
#include <mutex>

#include <asio/this_coro.hpp>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/backend_start.hpp"
#include "connection/attempts/ipv6_failure_memory.hpp"
#include "connection/uplinks/uplink_routes.hpp"
#include "service/controller_client.hpp"

namespace ovrim::service {

namespace {

// Turns a status into the service's form: nothing for success, the error's code for failure.
std::optional<std::string> word_of(const common::Status& status) {
  if (status) return std::nullopt;
  return status.code();
}

// The service's generation as the routing core's start watches it.
class StateGeneration final : public connection::GenerationSource {
 public:
  explicit StateGeneration(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  std::uint64_t generation() const override { return state_->generation(); }
  asio::awaitable<bool> wait_generation_change(std::uint64_t seen) override {
    co_return co_await state_->wait_generation_change(seen);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

// The service's timers as a clock, so that the start's deadline is the connect task's.
class TimersClock final : public common::Clock {
 public:
  explicit TimersClock(Timers& timers) : timers_(timers) {}
  MonotonicTime monotonic_now() const override { return timers_.now(); }
  // Only monotonic time follows the given timers; wall-clock time is the real system's even when
  // the timers are moved by hand.
  SystemTime system_now() const override { return common::SystemClock::instance().system_now(); }

 private:
  Timers& timers_;
};

// One clock per timer source, kept for the process's life: sessions keep it for their stop and
// probes.
const common::Clock* clock_of(Timers& timers) {
  static std::mutex mutex;
  static std::map<Timers*, std::unique_ptr<TimersClock>> clocks;
  // The lock covers lookup and creation together, so two starts at once share one clock. Entries
  // are never removed and the map holds pointers, so a returned clock stays put as others are
  // added.
  std::lock_guard lock(mutex);
  auto& clock = clocks[&timers];
  if (!clock) clock = std::make_unique<TimersClock>(timers);
  return clock.get();
}

}  // namespace

// The returned coroutine reads `blocking` from the lambda object itself, so the starter must stay
// alive until the awaitable it returned has finished. The watch's timers must not be null.
BackendStarter routing_core_backends(asio::any_io_executor blocking) {
  return [blocking](connection::BackendStart start, CancellationWatch watch)
             -> asio::awaitable<common::Result<connection::EngineSession>> {
    const common::Clock* clock = clock_of(*watch.timers);
    connection::BackendRuntime runtime;
    runtime.core.runtime = co_await asio::this_coro::executor;
    runtime.core.blocking = blocking;
    // The token restates the watch in the library's terms. Its deadline was set on the watch's
    // timers, so it has to be compared against the clock made from those same timers.
    runtime.token.generation = std::make_shared<StateGeneration>(watch.state);
    runtime.token.expected_generation = watch.generation;
    runtime.token.deadline = watch.deadline;
    runtime.token.clock = clock;
    co_return co_await connection::start_backend(runtime, std::move(start));
  };
}

BackendStarter unavailable_backends() {
  return [](connection::BackendStart,
            CancellationWatch watch) -> asio::awaitable<common::Result<connection::EngineSession>> {
    // Cancellation is checked first, so a connect that was already cancelled or timed out reports
    // that word instead of a missing adapter.
    if (auto word = watch.check()) co_return common::make_error(*word, "watch");
    co_return common::make_error("adapterUnavailable", "no back end of this kind in this build");
  };
}

namespace {

// Every exchange with the controller ends within this.
constexpr std::chrono::seconds kControllerExchangeLimit{10};

}  // namespace

RunningSession::RunningSession(connection::EngineSession inner) : inner_(std::move(inner)) {
  auto client = make_controller_client(kControllerExchangeLimit);
  // A client that cannot be made does not fail the session: controller_access then carries no
  // client, and fetch_traffic_totals gives nothing.
  if (client) {
    client_ = std::make_shared<const platform::http::HttpClient>(std::move(client).value());
  }
}

ControllerAccess RunningSession::controller_access() const {
  ControllerAccess access;
  // Shared with the session, so a 404 marked through one access is still known to the next. The
  // early returns below leave the client unset, which tells the caller there is no controller to
  // ask.
  access.totals_missing = totals_missing_;
  if (!inner_ || !inner_->core) return access;
  auto controller = inner_->core->controller();
  if (!controller) return access;
  access.client = client_;
  access.secret = std::move(controller->secret);
  access.port = controller->port;
  return access;
}

common::Status RunningSession::write_rule_files(const pipe::RoutingPolicy& policy) {
  if (!inner_ || !inner_->core) return common::make_error("busy", "no routing core");
  return inner_->core->write_rule_files(policy);
}

common::Status RunningSession::disarm_session_protection() {
  // Having nothing to disarm counts as success.
  if (inner_ && inner_->core) inner_->core->disarm_split_guard();
  return {};
}

SplitGuardMode RunningSession::split_guard_mode() const {
  if (!inner_ || !inner_->core || !inner_->core->has_split_guard()) return SplitGuardMode::kNone;
  // An armed guard is probed on every poll; one that exists but is disarmed is probed only on the
  // interval.
  return inner_->core->split_guard_armed() ? SplitGuardMode::kProbeEveryPoll
                                           : SplitGuardMode::kProbeOnInterval;
}

bool RunningSession::uplink_available() {
  return inner_ && inner_->core && inner_->core->uplink_available();
}

void RunningSession::prune_guard_leases() {
  // Works by renewing the core's split guard; without a core there is nothing to do.
  if (inner_ && inner_->core) inner_->core->renew_split_guard();
}

std::optional<std::string> RunningSession::backend_name() const {
  if (!inner_) return std::nullopt;
  return inner_->backend.name;
}

std::string RunningSession::transport_label() const {
  const auto kind = inner_ ? std::optional(inner_->path.adapter) : std::nullopt;
  return connection::transport_label(kind).value_or("wireguard");
}

// Read the result as "still running": true while the core runs, false when it has stopped or when
// there is no session or core.
bool RunningSession::check_core_exit() { return inner_ && inner_->core && inner_->core->running(); }

UplinkIdentity RunningSession::uplink_identity() const {
  if (!inner_) return {};
  return {inner_->server_address, inner_->path.network};
}

std::optional<std::string> RunningSession::verify_nt_routes() {
  if (!inner_ || !inner_->nt) return std::string("adapterUnavailable");
  auto verified = connection::verify_nt_routes(*inner_->nt);
  if (!verified) return verified.code();
  return std::nullopt;
}

common::Result<bool> RunningSession::nt_adapter_state() {
  // A missing adapter is an error, which keeps it apart from an adapter whose state is false.
  if (!inner_ || !inner_->nt) return common::make_error("adapterUnavailable", "no NT adapter");
  return connection::nt_adapter_state(*inner_->nt);
}

bool RunningSession::is_wireguard_nt() const {
  return inner_ && inner_->path.adapter == connection::AdapterKind::wireGuardNt;
}

asio::awaitable<std::optional<std::string>> RunningSession::run_dns_probe() {
  if (!inner_ || !inner_->core) co_return std::string("dnsUnavailable");
  auto probed = co_await inner_->core->run_dns_probe();
  co_return word_of(probed);
}

asio::awaitable<std::optional<std::string>> RunningSession::probe_ipv6() {
  if (!inner_ || !inner_->core) co_return std::string("dnsUnavailable");
  auto probed = co_await inner_->core->probe_ipv6();
  co_return word_of(probed);
}

asio::awaitable<std::optional<std::string>> TunnelEngine::stop_engine_session(ServiceState& state) {
  std::optional<connection::EngineSession> none;
  auto running = std::dynamic_pointer_cast<RunningSession>(state.engine_session);
  // Without a RunningSession the library gets an empty slot, so its stop still runs with the
  // cleanup flag and options. `running` also keeps the wrapper, and so the slot, alive across the
  // suspension.
  auto& slot = running ? running->inner() : none;
  auto stopped =
      co_await connection::stop_engine_session(slot, state.cleanup_failed, options_.cleanup);
  // After a failure the session stays in place, so a later stop works on the same one.
  if (stopped) state.engine_session.reset();
  co_return word_of(stopped);
}

asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> TunnelEngine::run_engine_attempts(
    AttemptInput input, EnginePaths paths, CancellationWatch watch) {
  const auto& start = input.start;
  // The key is passed as a view into `input`, which this coroutine holds by value until the
  // attempts have ended.
  const connection::AttemptRequest request{start.profile,       start.private_key.view(),
                                           start.vless,         start.policy,
                                           start.protocol_mode, input.protection_armed};
  const connection::ServicePaths service_paths{paths.routing_folder, paths.core_program};
  connection::AttemptServices services;
  services.clock = options_.clock;
  services.token_check = [watch] { return watch.check(); };
  services.set_fallback_stage = [watch] {
    std::lock_guard lock(watch.state->state_lock);
    // Checked under the state lock so that a superseded connect cannot write over a newer one's
    // status: a watch of generation 4 leaves the stage alone once the state is at 5.
    if (watch.state->generation() == watch.generation) {
      watch.state->status.connecting_stage = "fallback";
    }
  };
  services.create_protected_directory = options_.create_protected_directory;
  services.verify_protected_path = options_.verify_protected_path;
  services.uplink_route = options_.uplink_route;
  // Without a route lookup of its own in the options, the engine asks the live system tables, with
  // an empty journal.
  if (!services.uplink_route) {
    services.uplink_route = [](const common::IpAddress& server) {
      return connection::uplink_route(platform::net::system_net_tables(), server,
                                      connection::UplinkJournal{});
    };
  }
  // Binds the watch here, so the library passes only the back end to start. It captures `this`, so
  // the engine must outlive the attempts.
  services.start_backend = [this, watch](connection::BackendStart backend) {
    return options_.start_backend(std::move(backend), watch);
  };
  auto session =
      co_await connection::run_engine_attempts(request, service_paths, std::move(services));
  if (!session) co_return std::move(session).error();
  co_return std::shared_ptr<EngineSession>(std::make_shared<RunningSession>(std::move(*session)));
}

void TunnelEngine::remember_degraded_path(std::string_view address, std::string_view name) {
  connection::remember_ipv6_failure(address, name);
}

}  // namespace ovrim::service
