/*
 * Brings up one tunnel attempt and hands back a running session, or undoes what it started and
 * returns the failure. A start runs on its own strand: the NT adapter if that kind is chosen, the
 * routing core, a DNS probe of the core, then probes through the tunnel. The probes race against
 * the attempt's token, so a start whose token ends gives up there. Undo goes in reverse, the core
 * before the adapter, and a failed undo replaces the original error. A finished session keeps its
 * core behind a handle used later for stopping, probing and guard upkeep.
 */
#include "connection/attempts/backend_start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/error_codes.hpp"
#include "connection/attempts/ipv6_failure_memory.hpp"
#include "connection/attempts/probe_race.hpp"
#include "connection/config/controller_secret.hpp"
#include "connection/config/handshake_clock.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/core/tunnel_diagnostics.hpp"
#include "connection/journal/journal.hpp"
#include "connection/rules/rule_files.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "connection/uplinks/tunnel_routes.hpp"
#include "connection/uplinks/uplink_routes.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::connection {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace j = journal;

// A sink set in the runtime takes the record instead of the journal, not in addition to it.
void submit(const BackendRuntime& runtime, j::ServiceEvent record) {
  if (runtime.core.submit) {
    runtime.core.submit(std::move(record));
  } else {
    j::submit_service_event(std::move(record));
  }
}

j::ServiceEvent event(const BackendStart& start, j::ServiceEventKind kind) {
  return j::tag_event_backend(j::new_service_event(kind), start.backend);
}

void record_stage(const BackendRuntime& runtime, const BackendStart& start, std::string_view stage,
                  std::string_view outcome, std::optional<std::string_view> code = {}) {
  auto record = event(start, j::ServiceEventKind::nativeStage);
  record.stage = std::string(j::stage_name(stage));
  if (code) record.code = std::string(*code);
  submit(runtime, j::set_event_outcome(std::move(record), outcome));
}

// Takes the records by value because each one is moved out while its back-end tag is added.
void record_all(const BackendRuntime& runtime, const std::optional<j::BackendContext>& backend,
                std::vector<j::ServiceEvent> records) {
  for (auto& r : records) submit(runtime, j::tag_event_backend(std::move(r), backend));
}

common::Error failure(std::string_view code) { return common::make_error(code, "back-end start"); }

// The stop's word replaces the failure that caused it.
asio::awaitable<common::Error> stop_and_fail(const BackendRuntime& runtime,
                                             std::unique_ptr<CoreSession>& session,
                                             common::Error cause) {
  auto stopped = co_await stop_routing_core(runtime.core, *session);
  // The session is dropped whether or not the stop succeeded, so a failed attempt leaves none
  // behind in the caller's variable.
  session.reset();
  if (!stopped) co_return std::move(stopped).error();
  co_return cause;
}

asio::awaitable<common::Result<std::unique_ptr<CoreSession>>> start_core(
    const BackendRuntime& runtime, const BackendStart& start, const AttemptConfig& attempt,
    bool ipv6) {
  // The request holds its own settings for the attempt; `ipv6` is passed separately because
  // run_backend may start a second core with the same configuration but without IPv6.
  CoreStartRequest request;
  request.routing_policy = start.request.policy;
  request.uplink = start.uplink;
  request.routing_folder = start.paths.routing_folder;
  request.core_program = start.paths.core_program;
  request.attempt = attempt;
  request.protection_active = start.request.protection_active;
  request.ipv6 = ipv6;
  request.token = runtime.token;
  request.backend = start.backend;
  co_return co_await start_routing_core(runtime.core, std::move(request));
}

// The core probe beside the attempt's deadline; whichever ends first decides.
asio::awaitable<common::Status> probe_core_within_deadline(const BackendRuntime& runtime,
                                                           CoreSession& session,
                                                           CoreProbeLimits limits) {
  // Every operand is named before the co_await: GCC 12 destroys temporaries made within a
  // co_await expression twice.
  auto probe = run_dns_probe(runtime, session, limits, true);
  // This side returns a word naming why the attempt must end, which becomes the failure code
  // below. The || operator cancels whichever side is still running once the other has returned.
  auto deadline = poll_with_deadline(runtime.token);
  auto race = std::move(probe) || std::move(deadline);
  auto won = co_await std::move(race);
  if (won.index() == 0) co_return std::get<0>(std::move(won));
  co_return failure(std::get<1>(won));
}

// The tunnel probes of the kind: { IPv4 ran, IPv4 result, IPv6 ran, IPv6 result }.
struct TunnelProbes {
  // A status counts only when its flag is set: a probe that did not run leaves a default status,
  // which reads as success.
  bool v4_ran = false;
  common::Status v4;
  bool v6_ran = false;
  common::Status v6;
};

// What runs depends on the kind: wireGuardGo and wireGuardNt probe IPv4, plus IPv6 when enabled;
// wireGuardUserspace probes IPv6 alone when enabled. VLESS probes nothing, since run_backend
// passes false for its IPv6. Nothing run means both flags stay false, which the caller takes as no
// objection.
asio::awaitable<TunnelProbes> tunnel_probes(const BackendRuntime& runtime, CoreSession& session,
                                            AdapterKind kind, bool ipv6) {
  TunnelProbes out;
  const bool legacy_or_nt = kind == AdapterKind::wireGuardGo || kind == AdapterKind::wireGuardNt;
  if (legacy_or_nt && ipv6) {
    auto v4 = probe_ipv4_tcp(runtime, session);
    auto v6 = probe_ipv6(runtime, session, true);
    // Both families run side by side. A failure comes back as a status, not an exception, so a
    // failed IPv4 probe does not cancel the IPv6 one.
    auto together = std::move(v4) && std::move(v6);
    auto both = co_await std::move(together);
    out = {true, std::get<0>(std::move(both)), true, std::get<1>(std::move(both))};
  } else if (legacy_or_nt) {
    out.v4_ran = true;
    out.v4 = co_await probe_ipv4_tcp(runtime, session);
  } else if (ipv6) {
    out.v6_ran = true;
    out.v6 = co_await probe_ipv6(runtime, session, true);
  }
  co_return out;
}

asio::awaitable<common::Result<TunnelProbes>> tunnel_probes_within_deadline(
    const BackendRuntime& runtime, CoreSession& session, AdapterKind kind, bool ipv6) {
  auto probes = tunnel_probes(runtime, session, kind, ipv6);
  auto deadline = poll_with_deadline(runtime.token);
  auto race = std::move(probes) || std::move(deadline);
  auto won = co_await std::move(race);
  // If the deadline wins, the result of a family that had already finished is lost with the rest.
  if (won.index() == 1) co_return failure(std::get<1>(won));
  co_return std::get<0>(std::move(won));
}

// The routing core of a running session, as the session's stop and the status poll reach it.
class RoutingCoreHandle final : public CoreHandle {
 public:
  // Owns the session and keeps its own copy of the runtime, since the handle outlives the start
  // that made it. The clock inside the runtime is only a pointer, so the clock must outlive the
  // handle.
  RoutingCoreHandle(BackendRuntime runtime, std::unique_ptr<CoreSession> session)
      : runtime_(std::move(runtime)), session_(std::move(session)) {}
  asio::awaitable<common::Status> stop() override {
    co_return co_await stop_routing_core(runtime_.core, *session_);
  }
  bool running() override { return check_core_exit(session_->running_core()); }
  asio::awaitable<common::Status> run_dns_probe() override {
    // The namespace is spelled out because the member of the same name would hide the free
    // function. The final false keeps successful checks out of the journal; a failed one is still
    // recorded.
    co_return co_await connection::run_dns_probe(runtime_, *session_, kDefaultCoreProbe, false);
  }
  asio::awaitable<common::Status> probe_ipv6() override {
    co_return co_await connection::probe_ipv6(runtime_, *session_, false);
  }
  bool uplink_available() override {
    // A check set in the runtime replaces the look-up in the route tables.
    if (runtime_.core.uplink_available) {
      return runtime_.core.uplink_available(session_->uplink(), session_->server_address());
    }
    return connection::uplink_available(*runtime_.tables, session_->uplink(),
                                        session_->server_address());
  }
  std::optional<ControllerAccess> controller() override {
    return policy_snapshot(session_->running_core());
  }
  common::Status write_rule_files(const pipe::RoutingPolicy& policy) override {
    return connection::write_rule_files(session_->running_core(), policy);
  }
  bool has_split_guard() override { return session_->has_split_guard(); }
  // Needs both a guard in the session and no disarm so far. The flag is never set back, so a
  // disarmed guard stays so for the life of this handle.
  bool split_guard_armed() override { return session_->has_split_guard() && !guard_disarmed_; }
  void renew_split_guard() override {
    // A session without a guard has nothing to renew, and the call does nothing.
    if (auto* guard = session_->split_guard()) prune_guard_leases(*guard);
  }
  void disarm_split_guard() override {
    if (auto* guard = session_->split_guard()) connection::disarm_split_guard(*guard);
    guard_disarmed_ = true;
  }

 private:
  // Declared before the session, so it is destroyed after it.
  BackendRuntime runtime_;
  std::unique_ptr<CoreSession> session_;
  bool guard_disarmed_ = false;
};

// For the VLESS kind the request must hold a VLESS profile, which is read without a check. An NT
// attempt refers to its adapter by name and carries no key, because the key went to the adapter
// when it was made.
AttemptConfig attempt_config(const BackendStart& start, const NtSession* nt) {
  const auto kind = start.path.adapter;
  if (kind == AdapterKind::vlessReality) {
    return AttemptConfig::vless_reality(start.request.profile, *start.request.vless);
  }
  if (kind == AdapterKind::wireGuardNt && nt != nullptr) {
    return AttemptConfig::nt(start.request.profile, nt->name);
  }
  return AttemptConfig::wireguard(kind, start.request.profile,
                                  common::SecretString(start.request.private_key));
}

using SharedNt = std::shared_ptr<NtSession>;

// The NT adapter of a start, made on the blocking pool. A blocking task that ends abnormally
// gives "routingFailed".
asio::awaitable<common::Result<SharedNt>> start_nt_adapter(const BackendRuntime& runtime,
                                                           const BackendStart& start) {
  NtStartRequest request;
  request.profile = start.request.profile;
  request.private_key = common::SecretString(start.request.private_key);
  request.uplink = start.uplink;
  // The library is looked for in the folder that holds the core program.
  request.library_path = start.paths.core_program.parent_path() / std::string(kNtLibraryFile);
  request.handshake_clock_path =
      handshake_clock_path(start.paths.routing_folder, start.request.private_key);
  // The task owns copies of all it needs, so on the blocking pool it does not touch this
  // coroutine's locals. It is mutable because the request is moved out when the adapter is made.
  auto work = [starter = runtime.start_nt,
               request = std::move(request)]() mutable -> common::Result<SharedNt> {
    try {
      // Without a starter in the runtime, the real library is loaded against the system
      // environment.
      auto made = starter ? starter(std::move(request))
                          : load_wireguard_nt(std::move(request), system_nt_environment());
      if (!made) return std::move(made).error();
      return SharedNt(std::move(*made));
    } catch (...) {
      return failure("routingFailed");
    }
  };
  co_return co_await service::run_blocking(runtime.core.blocking, std::move(work));
}

// The checks of a started NT adapter: its routes, then a handshake within the last 240 s.
asio::awaitable<common::Status> check_nt_adapter(const BackendRuntime& runtime,
                                                 const SharedNt& nt) {
  // Capturing the shared pointer by value keeps the adapter alive until the task has finished. The
  // routes are checked first, so a route failure returns before the handshake is read.
  auto work = [nt]() -> common::Status {
    if (auto verified = verify_nt_routes(*nt); !verified) return verified;
    auto state = nt_adapter_state(*nt);
    if (!state) return std::move(state).error();
    // The state was read without error but is not good enough, which is a different failure from
    // not being able to read it.
    if (!*state) return failure("adapterUnavailable");
    return {};
  };
  co_return co_await service::run_blocking(runtime.core.blocking, std::move(work));
}

// Closes the NT adapter of a failed start; with `read_state`, its handshake is read (and
// persisted) first.
asio::awaitable<common::Status> close_nt_adapter(const BackendRuntime& runtime, const SharedNt& nt,
                                                 bool read_state) {
  auto work = [nt, read_state]() -> common::Status {
    // The result is ignored on purpose: the adapter has to be closed whatever its state turns out
    // to be.
    if (read_state) (void)nt_adapter_state(*nt);
    return close_route_guard(*nt);
  };
  co_return co_await service::run_blocking(runtime.core.blocking, std::move(work));
}

// Steps from the core start on; the caller records the failure.
asio::awaitable<common::Result<EngineSession>> run_backend(const BackendRuntime& runtime,
                                                           const BackendStart& start,
                                                           const SharedNt& nt) {
  const auto kind = start.path.adapter;
  // Looked at before anything is started, so an attempt that has already ended has no core to
  // undo.
  if (auto word = token_state(runtime.token)) co_return failure(*word);
  const auto config = attempt_config(start, nt.get());
  auto server = attempt_server_address(config);
  if (!server) co_return failure(kInvalidConfiguration);
  const auto server_text = common::format_ip(*server);
  const auto& network = start.uplink.network;
  // VLESS goes without IPv6. Other kinds ask for it unless it failed recently for this same server
  // and network; a failure on another network does not count.
  bool ipv6 = kind != AdapterKind::vlessReality && !ipv6_recently_failed(server_text, network);
  auto session = co_await start_core(runtime, start, config, ipv6);
  if (!session) co_return std::move(session).error();
  auto probed = co_await probe_core_within_deadline(runtime, **session, start.limits);
  if (!probed) {
    // From here on a core is running, so each early return has to stop it first.
    co_return co_await stop_and_fail(runtime, *session, std::move(probed).error());
  }
  auto probes = co_await tunnel_probes_within_deadline(runtime, **session, kind, ipv6);
  if (!probes) co_return co_await stop_and_fail(runtime, *session, std::move(probes).error());
  // A failed IPv4 probe ends the attempt even if IPv6 worked, and returns before the IPv6 memory
  // is changed.
  if (probes->v4_ran && !probes->v4) {
    record_stage(runtime, start, "ipv4TcpFailed", "failed", "adapterUnavailable");
    auto cause = failure("adapterUnavailable");
    co_return co_await stop_and_fail(runtime, *session, std::move(cause));
  }
  if (probes->v4_ran) record_stage(runtime, start, "ipv4TcpReady", "succeeded");
  if (probes->v6_ran && probes->v6) {
    forget_ipv6_failure(server_text, network);
    record_stage(runtime, start, "ipv6Ready", "succeeded");
  } else if (probes->v6_ran) {
    // Noted before the restart, so the next attempt at this server on this network can skip IPv6
    // from the outset even if the restart fails.
    remember_ipv6_failure(server_text, network);
    record_stage(runtime, start, "ipv6Fallback", "observed");
    // Again without IPv6; only the core probe is repeated, with its full limits.
    auto stopped = co_await stop_routing_core(runtime.core, **session);
    session->reset();
    // If the first core did not stop properly, no second one is started beside it.
    if (!stopped) co_return std::move(stopped).error();
    // IPv6 is off this time. An IPv4 result from the first core stands and is not checked again.
    session = co_await start_core(runtime, start, config, false);
    if (!session) co_return std::move(session).error();
    auto reprobed = co_await probe_core_within_deadline(runtime, **session, kDefaultCoreProbe);
    if (!reprobed) {
      co_return co_await stop_and_fail(runtime, *session, std::move(reprobed).error());
    }
  }
  // Both paths meet here with a core that has passed its probe, the first one or its replacement.
  if (auto* guard = (*session)->split_guard()) prune_guard_leases(*guard);
  if (runtime.core.flush_dns) runtime.core.flush_dns();
  submit(runtime, event(start, j::ServiceEventKind::dnsEnabled));
  // Set only for the NT kind; the others arrive with an empty pointer.
  if (nt) {
    auto checked = co_await check_nt_adapter(runtime, nt);
    if (!checked) {
      // The core first, then the adapter; the first failure of the undo names the attempt's.
      auto stopped = co_await stop_routing_core(runtime.core, **session);
      session->reset();
      // The adapter is closed here, and run_nt_backend closes it once more when it sees the
      // failure, so closing has to accept a second call.
      auto closed = co_await close_nt_adapter(runtime, nt, false);
      if (!stopped) co_return std::move(stopped).error();
      if (!closed) co_return std::move(closed).error();
      co_return std::move(checked).error();
    }
    auto handshake = event(start, j::ServiceEventKind::tunnelDiagnostic);
    handshake.stage = std::string(j::stage_name("wgHandshakeComplete"));
    submit(runtime, j::set_event_outcome(std::move(handshake), "observed"));
  }
  // The session shares ownership of the adapter, which therefore lives on after the start has let
  // go of its own pointer.
  co_return EngineSession{std::make_unique<RoutingCoreHandle>(runtime, std::move(*session)),
                          start.path, start.backend, server_text, nt};
}

}  // namespace

asio::awaitable<common::Status> run_dns_probe(const BackendRuntime& runtime, CoreSession& session,
                                              CoreProbeLimits limits, bool record_always) {
  const auto name = core_probe_name(session.controller_secret().view());
  const auto resolver = *common::parse_ip(kProbeResolverV4);
  const auto& op = session.operation_id();
  // Routes are captured before and after the exchange, so the records show whether they changed
  // around a failed probe.
  auto records = inspect_tunnel_routes(*runtime.tables, op, session.server_address(),
                                       session.uplink().interface_index, "beforeProbe");
  const auto timeout = limits.timeout
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(*limits.timeout)
                           : kCoreProbeTimeout;
  // The attempt count is used only together with a timeout: a 2 s timeout with 0 attempts gives
  // 2000 ms and 1 attempt, while no timeout with 5 attempts gives both defaults and ignores the 5.
  const unsigned attempts =
      limits.timeout ? std::max<unsigned>(1, limits.attempts) : kCoreProbeAttempts;
  auto exchange = co_await exchange_dns_probe(timeout, resolver, kProbePort, name, op, attempts,
                                              *runtime.core.clock);
  records.insert(records.end(), exchange.steps.begin(), exchange.steps.end());
  auto after = inspect_tunnel_routes(*runtime.tables, op, session.server_address(),
                                     session.uplink().interface_index, "afterProbe");
  records.insert(records.end(), after.begin(), after.end());
  // The records are gathered in any case, but a successful probe is journalled only when the
  // caller asks for it.
  if (exchange.error || record_always) record_all(runtime, session.backend(), std::move(records));
  if (exchange.error) co_return failure(*exchange.error);
  co_return common::Status{};
}

namespace {

asio::awaitable<common::Status> probe_family(const BackendRuntime& runtime, CoreSession& session,
                                             std::string_view resolver_text, std::string first,
                                             std::string second, bool record) {
  const auto resolver = *common::parse_ip(resolver_text);
  const auto op = session.operation_id();
  const common::Clock* clock = runtime.core.clock;
  // Each query makes a single attempt, as the two names raced against each other already give a
  // second chance. The captures live in this object and not in the coroutine it starts, so it must
  // stay in place until the race is over.
  const ProbeQuery query = [resolver, op,
                            clock](std::string name) -> asio::awaitable<QueryOutcome> {
    auto exchange = co_await exchange_dns_probe(kTunnelProbeTimeout, resolver, kProbePort,
                                                std::move(name), op, 1, *clock);
    QueryOutcome outcome;
    // Without an error the result keeps its default; the observations are handed on either way.
    if (exchange.error) outcome.result = failure(*exchange.error);
    outcome.observations = std::move(exchange.steps);
    co_return outcome;
  };
  const auto backend = session.backend();
  // The runtime is held by reference, which holds good only while the race below is being awaited.
  const ObservationSink sink = [&runtime, backend](std::vector<j::ServiceEvent> records) {
    record_all(runtime, backend, std::move(records));
  };
  co_return co_await race_probe_queries(query, std::move(first), std::move(second), record, sink);
}

}  // namespace

asio::awaitable<common::Status> probe_ipv4_tcp(const BackendRuntime& runtime,
                                               CoreSession& session) {
  auto names = probe_names(session.controller_secret().view());
  // IPv4 is probed only during a start, so its records are always wanted.
  co_return co_await probe_family(runtime, session, kProbeResolverV4, std::move(names.v4a),
                                  std::move(names.v4b), true);
}

asio::awaitable<common::Status> probe_ipv6(const BackendRuntime& runtime, CoreSession& session,
                                           bool record) {
  auto names = probe_names(session.controller_secret().view());
  // A start passes true for `record`; the session handle passes false for its later checks.
  co_return co_await probe_family(runtime, session, kProbeResolverV6, std::move(names.v6a),
                                  std::move(names.v6b), record);
}

namespace {

// The NT adapter first, then the routing core on top of it. A failed start closes the adapter
// (after reading its handshake); a failed close names the failure.
asio::awaitable<common::Result<EngineSession>> run_nt_backend(const BackendRuntime& runtime,
                                                              const BackendStart& start) {
  auto nt = co_await start_nt_adapter(runtime, start);
  // No adapter was handed over, so there is nothing to close here.
  if (!nt) co_return std::move(nt).error();
  auto result = co_await run_backend(runtime, start, *nt);
  if (result) co_return result;
  // Reached only after run_backend has failed, and by then it has stopped any core it had running
  // on the adapter.
  auto closed = co_await close_nt_adapter(runtime, *nt, true);
  if (!closed) co_return std::move(closed).error();
  co_return result;
}

asio::awaitable<common::Result<EngineSession>> start_backend_here(const BackendRuntime& runtime,
                                                                  BackendStart start) {
  auto started = event(start, j::ServiceEventKind::backendAttempt);
  started.interfaceIndex = start.uplink.interface_index;
  submit(runtime,
         j::set_event_outcome(j::set_event_phase(std::move(started), "connecting"), "started"));
  // A result has no empty state, so it needs a first value; one of the two branches below
  // overwrites it.
  common::Result<EngineSession> result = failure("adapterUnavailable");
  if (start.path.adapter == AdapterKind::wireGuardNt) {
    result = co_await run_nt_backend(runtime, start);
  } else {
    // The empty pointer tells run_backend that there is no adapter to check or to keep in the
    // session.
    const SharedNt no_adapter;
    result = co_await run_backend(runtime, start, no_adapter);
  }
  if (result) {
    auto connected = event(start, j::ServiceEventKind::backendAttempt);
    submit(runtime, j::set_event_outcome(j::set_event_phase(std::move(connected), "connected"),
                                         "succeeded"));
    co_return result;
  }
  auto failed = event(start, j::ServiceEventKind::backendAttempt);
  failed.phase = "failed";
  // The journal gets the canonical form of the code, while the caller gets the result unchanged.
  failed.code = std::string(common::canonical_error_code(result.code()));
  submit(runtime, j::set_event_outcome(std::move(failed), "failed"));
  co_return result;
}

}  // namespace

asio::awaitable<common::Result<EngineSession>> start_backend(const BackendRuntime& runtime,
                                                             BackendStart start) {
  // The start's races (probes against the deadline) cancel their losers; that is only safe when
  // every part of the start runs on one strand, whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The optional supplies the default value that a spawned coroutine's result needs and a Result
  // lacks. The runtime is passed by reference, so the caller keeps it alive until the start ends.
  auto wrapped =
      [](const BackendRuntime& rt,
         BackendStart bs) -> asio::awaitable<std::optional<common::Result<EngineSession>>> {
    co_return co_await start_backend_here(rt, std::move(bs));
  };
  auto op = asio::co_spawn(strand, wrapped(runtime, std::move(start)), asio::use_awaitable);
  auto result = co_await std::move(op);
  // The optional is always filled when the wrapper returns normally; an exception would have left
  // through the await above.
  co_return std::move(*result);
}

}  // namespace ovrim::connection
