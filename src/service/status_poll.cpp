#include "service/status_poll.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error_codes.hpp"
#include "connection/journal/service_event.hpp"
#include "service/blocking_work.hpp"
#include "service/scoped_executor.hpp"
#include "service/traffic_totals.hpp"

namespace ovrim::service {

namespace journal = connection::journal;

namespace {

using Time = Timers::Time;
// A failed health check's code word; nothing for a healthy session.
using Failure = std::optional<std::string>;

std::uint8_t saturating_increment(std::uint8_t n) {
  return n == 255 ? n : static_cast<std::uint8_t>(n + 1);
}

// The time from `since` to `now`; a clock that went backwards counts as no time passed.
Time::duration elapsed(Time since, Time now) {
  return now > since ? now - since : Time::duration::zero();
}

journal::BackendContext session_backend(const EngineSession& session) {
  return journal::BackendContext{session.backend_name(), 0};
}

journal::ServiceEvent session_record(journal::ServiceEventKind kind, const EngineSession& session) {
  return journal::tag_event_backend(journal::new_service_event(kind), session_backend(session));
}

// Puts the session's back end in scope around each piece of the health check, so that the
// records the engine makes meanwhile carry it too.
class SessionBackendScope {
 public:
  explicit SessionBackendScope(const std::optional<std::string>& name)
      : scope_(journal::BackendContext{name, 0}) {}

 private:
  journal::BackendScope scope_;
};

// Whether the health check was dropped while it waited: an outcome that arrives after that
// counts for nothing. (Awaited in a statement of its own: GCC 12 miscompiles a co_await that
// stands directly in an if condition.)
asio::awaitable<bool> dropped() {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// The owner check: false when the poll ends here. When the Windows session of the connection's
// owner has ended, the connection goes down with protection lifted, unless a disconnection is
// under way or a clean-up failed.
bool owner_check_passes(const std::shared_ptr<ServiceState>& state, const Context& context) {
  // Without a way to ask, the owner's session counts as active: protection is never lifted on
  // a guess.
  if (!context->session_is_active) return true;
  std::optional<SessionOwner> owner;
  {
    std::lock_guard lock(state->state_lock);
    owner = state->session_owner;
  }
  if (!owner) return true;
  // The session query may wait: it runs with no lock held, and its answer counts only while the
  // owner it was asked about is still the owner.
  if (context->session_is_active(owner->session)) return true;
  bool disconnecting = false;
  {
    std::lock_guard lock(state->state_lock);
    if (state->session_owner != owner) return true;
    disconnecting = state->status.phase == "disconnecting";
  }
  if (!disconnecting && !state->cleanup_failed.load()) handle_stop(state, context, true);
  return false;
}

// WireGuard NT routes and adapter, the routing core, the uplink. A stale handshake makes the
// poll forced.
Failure check_links(EngineSession& session, bool& forced) {
  if (session.is_wireguard_nt()) {
    if (auto word = session.verify_nt_routes()) return word;
    const auto fresh = session.nt_adapter_state();
    if (!fresh) return fresh.code();
    if (!*fresh) forced = true;
  }
  if (!session.check_core_exit()) return std::string("routingFailed");
  if (!session.uplink_available()) return std::string("networkUnavailable");
  return std::nullopt;
}

// Whether the DNS probe runs in this poll. A probe that the schedule or a forced poll calls for
// moves last probe to `now`; a split guard that wants a probe on every poll leaves it.
bool probe_due(SessionPollFields& poll, SplitGuardMode guard, bool forced, Time now) {
  if (guard == SplitGuardMode::kProbeEveryPoll) return true;
  const auto interval = poll.probe_failures == 0 ? kProbeInterval : kFailedProbeInterval;
  if (!forced && elapsed(poll.last_probe, now) < interval) return false;
  poll.last_probe = now;
  return true;
}

// The IPv6 probe, at most once per interval. Its outcome never fails the health check: a third
// failure in a row marks IPv6 degraded on this uplink (once), a success clears the mark.
asio::awaitable<void> check_ipv6(EngineSession& session, const CommandContext& context) {
  auto& poll = session.poll;
  const auto now = context.timers->now();
  if (elapsed(poll.last_ipv6_probe, now) < kIpv6ProbeInterval) co_return;
  poll.last_ipv6_probe = now;
  const auto failure = co_await session.probe_ipv6();
  const bool ignored = co_await dropped();
  if (ignored) co_return;
  if (!failure) {
    poll.ipv6_failures = 0;
    poll.ipv6_degraded = false;
    co_return;
  }
  poll.ipv6_failures = saturating_increment(poll.ipv6_failures);
  if (poll.ipv6_failures <= kToleratedIpv6Failures || poll.ipv6_degraded) co_return;
  poll.ipv6_degraded = true;
  const auto uplink = session.uplink_identity();
  context.engine->remember_degraded_path(uplink.address, uplink.name);
  auto record = session_record(journal::ServiceEventKind::nativeStage, session);
  record.stage = std::string(journal::stage_name("ipv6Degraded"));
  context.submit_event(journal::set_event_outcome(std::move(record), "observed"));
}

asio::awaitable<Failure> check_health(std::shared_ptr<EngineSession> session, Context context,
                                      bool forced) {
  if (auto failure = check_links(*session, forced)) co_return failure;
  auto& poll = session->poll;
  const auto guard = session->split_guard_mode();
  if (!probe_due(poll, guard, forced, context->timers->now())) co_return std::nullopt;
  const auto word = co_await session->run_dns_probe();
  const bool ignored = co_await dropped();
  if (ignored) co_return std::nullopt;
  if (word) {
    poll.probe_failures = saturating_increment(poll.probe_failures);
    auto record = session_record(journal::ServiceEventKind::healthFailed, *session);
    record.code = std::string(common::canonical_error_code(*word));
    record.value = poll.probe_failures;
    context->submit_event(std::move(record));
    if (forced || poll.probe_failures > kToleratedProbeFailures) co_return word;
    co_return std::nullopt;
  }
  poll.probe_failures = 0;
  if (guard != SplitGuardMode::kNone) session->prune_guard_leases();
  if (poll.ipv6_in_use) co_await check_ipv6(*session, *context);
  co_return std::nullopt;
}

// Runs `check` on `check_executor` against the change notification: nothing when the generation
// moves away from `g` before the check ends (the check is then cancelled and has unwound before
// this returns).
asio::awaitable<std::optional<Failure>> check_unless_superseded(
    ServiceState& state, std::uint64_t g, asio::awaitable<Failure> check,
    const asio::any_io_executor& check_executor) {
  if (state.generation() != g) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  // The operations are named before the co_await: GCC 12 destroys temporaries made within a
  // co_await expression twice.
  auto change =
      asio::co_spawn(executor, state.wait_generation_change(g), asio::experimental::deferred);
  auto checked = asio::co_spawn(check_executor, std::move(check), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(change), std::move(checked));
  auto [order, wait_error, changed, check_error, failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_error;
  (void)changed;
  // The notification counts first: a check that ended beside a change is dropped as well.
  if (order[0] == 0 || check_error || state.generation() != g) co_return std::nullopt;
  co_return std::optional<Failure>(std::move(failure));
}

// The health failure: journaled, the session stopped and the connection failed with the stop's
// word, or else `code`. The caller holds the engine-session lock.
asio::awaitable<void> fail_health(ServiceState& state, const CommandContext& context,
                                  const EngineSession& session, std::uint64_t g,
                                  std::string_view code) {
  auto record = session_record(journal::ServiceEventKind::healthFailed, session);
  record.code = std::string(common::canonical_error_code(code));
  record.value = static_cast<std::int64_t>(g);
  context.submit_event(std::move(record));
  const auto stop_word = co_await context.engine->stop_engine_session(state);
  fail_connection(state, context, g, stop_word ? std::string_view(*stop_word) : code);
}

// Writes the traffic totals while `g` is still the connection generation.
void write_traffic_totals(ServiceState& state, std::uint64_t g, const TrafficTotals& totals) {
  std::lock_guard lock(state.state_lock);
  if (state.generation() != g) return;
  auto& status = state.status;
  status.sent_bytes = totals.upload;
  status.received_bytes = totals.download;
  status.statistics_available = status.connected;
}

}  // namespace

asio::awaitable<void> poll_service_status(std::shared_ptr<ServiceState> state, Context context) {
  if (!owner_check_passes(state, context)) co_return;
  auto engine_guard = state->engine_lock.try_lock();
  if (!engine_guard || state->cleanup_failed.load()) co_return;
  const auto session = state->engine_session;
  if (!session) {
    state->resumed.exchange(false);
    co_return;
  }
  const std::uint64_t g = state->generation();
  const bool took_resumed = state->resumed.exchange(false);
  if (!session->check_core_exit()) {
    if (state->generation() == g)
      co_await fail_health(*state, *context, *session, g, "routingFailed");
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto check_executor = with_scope<SessionBackendScope>(executor, session->backend_name());
  auto check = check_health(session, context, took_resumed);
  const auto outcome =
      co_await check_unless_superseded(*state, g, std::move(check), check_executor);
  if (!outcome) {
    if (took_resumed) state->resumed.store(true);
    co_return;
  }
  if (*outcome) {
    co_await fail_health(*state, *context, *session, g, **outcome);
    co_return;
  }
  // The traffic request runs on the blocking pool with no lock held. The job owns the access
  // (and wipes its secret copy) whether or not this poll is still there when it ends.
  auto fetch = [access = session->controller_access()] { return fetch_traffic_totals(access); };
  engine_guard.reset();
  const auto totals = co_await run_blocking(context->blocking, std::move(fetch));
  if (totals) write_traffic_totals(*state, g, *totals);
}

}  // namespace ovrim::service
