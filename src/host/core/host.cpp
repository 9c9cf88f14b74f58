/*
 * Builds a host with a full set of hooks and carries out the steps that other operations share:
 * telling whether an operation is still current, taking the tunnel down, and applying an account
 * error to the state. Service exchanges and blocking work run without the state lock, which is
 * taken briefly afterwards to write the result. An error that ends the session first brings the
 * tunnel down, then clears the stored session, and only then changes the state and the saved
 * preferences.
 */
#include "host/core/host.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"
#include "connection/journal/journal.hpp"
#include "pipe/client.hpp"

namespace ovrim::host {
namespace {

// At 200 ms a poll, the 15-second deadline allows at most about 75 polls, fewer when the exchanges
// themselves take time.
constexpr std::chrono::milliseconds kDisconnectPoll{200};
constexpr std::chrono::seconds kDisconnectDeadline{15};
constexpr std::string_view kCleanupFailed = "cleanupFailed";

// Keeps no state of its own; every command goes straight to the pipe client. The command is taken
// by reference, so the caller must keep it alive until the await ends.
class PipeLink final : public ServiceLink {
 public:
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    co_return co_await pipe::send_command(command);
  }
};

// One pool of two threads for the process, created on first use and shared by the hosts that were
// given no executor of their own. Long blocking work in one place can therefore delay another.
asio::any_io_executor process_blocking_pool() {
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

asio::awaitable<void> runtime_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The two words that apply_account_state treats as the end of the session.
bool signs_out(std::string_view error) {
  return error == "unauthorized" || error == "signInRequired";
}

common::Status failed(std::string_view word) { return common::make_error(word); }

// The reset of the connection fields once the tunnel is down.
void reset_connection(HostState& state, const pipe::Reply& reply) {
  // The caller must hold the state lock. Counters go to zero and the descriptive keys to null, so
  // nothing from the ended connection remains on show.
  state.service_session_active = false;
  state.service_connected = false;
  StateObject& object = state.object;
  set_state(object, "protectionActive", common::json::Value::make_bool(reply.protection_active));
  set_state(object, "statisticsAvailable", common::json::Value::make_bool(false));
  set_state(object, "receivedBytes", common::json::Value::make_unsigned(0));
  set_state(object, "sentBytes", common::json::Value::make_unsigned(0));
  for (const auto* key : {"appliedCountryRouting", "activeTransport", "connectingStage"}) {
    set_state_null(object, key);
  }
  // Only the phases of a connection fall back to disconnected; a phase such as uninstalled stays
  // as it is.
  if (state.phase == HostPhase::kConnecting || state.phase == HostPhase::kConnected ||
      state.phase == HostPhase::kDisconnecting) {
    state.phase = HostPhase::kDisconnected;
  }
}

}  // namespace

std::shared_ptr<ServiceLink> service_pipe_link() { return std::make_shared<PipeLink>(); }

// The unnamed second argument is there to fit the effective_policy hook; this default ignores it
// and uses the preferences as they are.
pipe::RoutingPolicy preference_policy(const Preferences& preferences, std::uint64_t) {
  return {preferences.country_routing, preferences.sites, preferences.hosts, preferences.apps};
}

// Fills only the hooks left empty and keeps those that were given, so a caller can replace a
// single one, as tests do with the clock or the service link. Later code can then call hooks
// without checking them first.
HostHooks complete_hooks(HostHooks hooks) {
  if (!hooks.service) hooks.service = service_pipe_link();
  if (!hooks.run_command) {
    hooks.run_command = [](Host&, const common::json::Value&, HostOperation,
                           std::uint64_t) -> asio::awaitable<common::Status> {
      // Without a command hook an operation does nothing and counts as successful.
      co_return common::Status{};
    };
  }
  if (!hooks.maintenance_round) {
    hooks.maintenance_round = [](std::shared_ptr<Host>) -> asio::awaitable<void> { co_return; };
  }
  if (!hooks.record_ipc_finished) {
    hooks.record_ipc_finished = [](std::string_view, std::chrono::milliseconds, bool) {};
  }
  if (!hooks.ui_visible) hooks.ui_visible = [] { return false; };
  if (!hooks.scan_network_conflicts) {
    hooks.scan_network_conflicts = [] {
      return common::Result<std::vector<ConflictFinding>>(std::vector<ConflictFinding>{});
    };
  }
  if (!hooks.restart_prompt) hooks.restart_prompt = [] { return true; };
  if (!hooks.path_examinable) {
    hooks.path_examinable = [](std::string_view path) {
      std::error_code ec;
      (void)std::filesystem::status(std::filesystem::path(std::string(path)), ec);
      return !ec;
    };
  }
  if (!hooks.effective_policy) hooks.effective_policy = preference_policy;
  if (!hooks.journal) hooks.journal = connection::journal::submit_service_event;
  if (!hooks.sleep) hooks.sleep = runtime_sleep;
  // A plain pointer that the host does not own; a clock passed in must outlive it.
  if (hooks.clock == nullptr) hooks.clock = &common::SystemClock::instance();
  if (!hooks.blocking) hooks.blocking = process_blocking_pool();
  return hooks;
}

Host::Host(const asio::any_io_executor& executor, HostHooks hooks,
           std::unique_ptr<account::BackendContext> backend,
           std::unique_ptr<AnalyticsSink> analytics, HostState initial)
    : state(std::move(initial)),
      operation_lock(executor),
      executor_(executor),
      hooks_(complete_hooks(std::move(hooks))),
      backend_(std::move(backend)),
      analytics_(std::move(analytics)) {}

void set_phase(Host& host, HostPhase phase) {
  std::lock_guard lock(host.state_mutex);
  host.state.phase = phase;
}

// An operation loses its standing in two ways: the generation has moved on, or more operations are
// in flight than its own places account for. With own worth 1 it is current while in_flight is 1,
// and no longer once a second one arrives, even if the generation is still the same.
bool still_current(const Host& host, std::uint64_t generation, OwnPlaces own) {
  return host.generation.load() == generation &&
         host.in_flight.load() <= static_cast<std::uint64_t>(own);
}

asio::awaitable<void> wait_cancelled(Host& host, std::uint64_t generation, OwnPlaces own) {
  // The predicate refers to this coroutine's own parameters, which stay in its frame until the
  // wait ends.
  std::function<bool()> cancelled = [&] { return !still_current(host, generation, own); };
  co_await host.notifier.wait_until(std::move(cancelled));
}

// Asks for the status first, since the answer decides which stop command to send, then polls until
// the service reports its final phase. The state is reset only after a confirmed disconnect; on
// any failure the connection fields keep their values.
asio::awaitable<common::Status> wait_disconnected(Host& host) {
  ServiceLink& service = *host.hooks().service;
  const pipe::Command status_command{pipe::Status{}};
  auto status = co_await service.send(status_command);
  if (!status) {
    bool must_stop = false;
    {
      std::lock_guard lock(host.state_mutex);
      // With the service unreachable, success is reported only if nothing hints at a tunnel or
      // protection to remove: no active session, no kill switch, no installed helper. Any one of
      // them turns the failed exchange into an error.
      must_stop = host.state.service_session_active || host.state.preferences.kill_switch ||
                  state_flag(host.state.object, "helperInstalled");
    }
    if (must_stop) co_return failed(status.code());
    co_return common::Status{};
  }
  pipe::Command stop{pipe::Stop{}};
  if (status->supports_session_protection) stop = pipe::Command{pipe::DisconnectProtected{}};
  // Measured on the monotonic clock, so a change of the system time neither shortens nor extends
  // the wait.
  const auto deadline = host.clock().monotonic_now() + kDisconnectDeadline;
  auto reply = co_await service.send(stop);
  for (;;) {
    if (!reply) co_return failed(reply.code());
    if (reply->error) co_return failed(account::map_api_error(*reply->error));
    // Past the deadline a service still "disconnecting" falls through to the cleanupFailed return
    // below, as does any unexpected phase.
    if (reply->phase == "disconnecting" && host.clock().monotonic_now() < deadline) {
      co_await host.hooks().sleep(kDisconnectPoll);
      reply = co_await service.send(status_command);
      continue;
    }
    // Both conditions are needed: "disconnected" with protection still active is a failed cleanup,
    // not a success.
    if (reply->phase == "disconnected" && !reply->protection_active) break;
    co_return failed(kCleanupFailed);
  }
  track_connection_outcome(host.analytics(), host.generation.load(), *reply);
  // Taken after the last co_await, so the lock is not held while the coroutine is suspended.
  std::lock_guard lock(host.state_mutex);
  reset_connection(host.state, *reply);
  co_return common::Status{};
}

// The caller must hold the state lock. The device list becomes an empty array rather than null, so
// it remains a list for its readers.
void clear_account_keys(StateObject& object) {
  set_state_null(object, "username");
  set_state_null(object, "access");
  set_state(object, "devices", common::json::Value::make_array({}));
}

// The error is taken by value because a coroutine keeps a reference parameter only as a reference,
// and the text is needed after the suspensions. The results of the disconnect and of clearing the
// session are dropped, so neither failure stops the sign-out of the state below.
asio::awaitable<void> apply_account_state(Host& host, std::string error) {
  if (signs_out(error)) {
    refresh_enabled(host.analytics());
    (void)co_await wait_disconnected(host);
    auto clear = [&backend = host.backend()] { return account::clear_session(backend); };
    (void)co_await run_blocking(host, std::move(clear));
  }
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  // Other errors that do not sign out leave a pending sign-in in place.
  if (error == "authenticationTimedOut") state.pending_sign_in.reset();
  // A cancellation is not shown as an error and also clears an earlier one.
  if (error == "cancelled") {
    set_state_null(state.object, "error");
  } else {
    set_state_text(state.object, "error", error);
  }
  if (signs_out(error)) {
    clear_account_keys(state.object);
    state.pending_sign_in.reset();
    // The wish to be connected is held both in the live state and in the preferences; both are
    // cleared so that they agree.
    state.desired_connected = false;
    state.preferences.desired_connected = false;
    state.preferences.resume_after_update = false;
    // The sign-out stands in memory even when it cannot be saved.
    (void)save_preferences(host.backend().folder(), state.preferences);
  }
  // Runs last, so that the phase follows from the fields changed above.
  derive_phase(state);
}

common::Result<std::unique_ptr<account::BackendContext>> new_backend_context(
    DataFolder& folder, Vault vault, account::BackendOptions options) {
  return account::BackendContext::create(folder, std::move(vault), std::move(options));
}

common::Result<std::shared_ptr<Host>> make_host(const asio::any_io_executor& executor,
                                                HostHooks hooks, DataFolder& folder,
                                                HostState state,
                                                std::unique_ptr<AnalyticsSink> analytics,
                                                account::BackendOptions backend) {
  // The context is created first because its failure can be returned as a result here, which the
  // Host constructor cannot do. The host starts with an empty vault, hence without a session.
  auto context = new_backend_context(folder, Vault{}, std::move(backend));
  if (!context) return context.error();
  return std::make_shared<Host>(executor, std::move(hooks), std::move(context).value(),
                                std::move(analytics), std::move(state));
}

}  // namespace ovrim::host
