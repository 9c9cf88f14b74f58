// The admission of a host operation: the operations answered at once, and the gate that lets one
// operation body run at a time, refuses ordinary operations while anything is in flight, queues
// connect and lets the pre-empting operations cancel what waits.

#include "analytics/requests.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/host_request.hpp"

namespace ovrim::host {
namespace {

using analytics::Field;

// Holds one place of the in-flight count until the operation ends, however it ends.
class InFlightPlace {
 public:
  // Takes over a place that the caller has already counted; it does not raise the count itself.
  explicit InFlightPlace(Host& host) : host_(host) {}
  // A copy would give the same place back twice.
  InFlightPlace(const InFlightPlace&) = delete;
  InFlightPlace& operator=(const InFlightPlace&) = delete;
  ~InFlightPlace() { host_.in_flight.fetch_sub(1); }

 private:
  Host& host_;
};

// The sink is told about activity before any early return, so it also learns when the window goes
// inactive. A missing or non-boolean flag counts as inactive, and an unknown screen is dropped
// without an error.
void analytics_view(Host& host, const common::json::Value& request) {
  const auto* active_value = request.find("analyticsActive");
  const bool active = active_value != nullptr && active_value->is_bool() && active_value->as_bool();
  AnalyticsSink* sink = host.analytics().sink();
  if (sink != nullptr) sink->set_active(active);
  if (!active) return;
  const auto* screen_value = request.find("screen");
  if (screen_value == nullptr || !screen_value->is_string()) return;
  const auto screen = analytics::member_of(Field::screen_id, screen_value->as_string());
  if (!screen) return;
  // A recognised step is captured instead of the screen; a missing or unknown one falls through to
  // the screen view.
  if (analytics::name_of(Field::screen_id, *screen) == "onboarding") {
    const auto* step_value = request.find("onboardingStep");
    const auto step = step_value != nullptr && step_value->is_string()
                          ? analytics::member_of(Field::onboarding_step, step_value->as_string())
                          : std::nullopt;
    if (step) {
      capture_if_enabled(host.analytics(), analytics::OnboardingStep{*step});
      return;
    }
  }
  capture_if_enabled(host.analytics(), analytics::ScreenViewed{*screen});
}

// dismissRoutingNotice and restartComputer: outside the gate, without the operation lock.
common::Status routing_notice_operation(Host& host, HostOperation operation) {
  // Held through the save and the restart prompt, so no other holder of the lock sees the steps
  // half done.
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  common::Status result;
  if (state.preferences.routing_notice) {
    // The change is made on a copy and adopted only once it is saved, so a failed save leaves
    // memory as it was.
    Preferences copy = state.preferences;
    copy.routing_notice = false;
    result = save_preferences(host.backend().folder(), copy);
    if (result) state.preferences = std::move(copy);
  }
  // The prompt comes after the notice is dealt with: if saving failed, no restart is offered. With
  // no notice to clear, the result is already a success.
  if (result && operation == HostOperation::kRestartComputer &&
      state.phase != HostPhase::kUninstalled && !host.hooks().restart_prompt()) {
    result = common::make_error("unknown_error", "restart prompt");
  }
  if (!result) set_state_text(state.object, "error", result.code());
  return result;
}

// Operations that have nothing to do in the current phase end before the gate.
bool without_effect(const Host& host, HostOperation operation) {
  // Reads shared state, so the caller has to hold the state lock.
  const HostPhase phase = host.state.phase;
  if (operation == HostOperation::kCancelOnboarding) {
    return phase == HostPhase::kConnected || phase == HostPhase::kUpdating ||
           phase == HostPhase::kRestarting || phase == HostPhase::kUninstalled;
  }
  return operation == HostOperation::kCancelSignIn && phase != HostPhase::kSigningIn;
}

asio::awaitable<common::Status> gated_operation(Host& host, const common::json::Value& request,
                                                HostOperation operation) {
  {
    // The block ends the lock before the first suspension below.
    std::lock_guard lock(host.state_mutex);
    if (without_effect(host, operation)) co_return common::Status{};
  }
  const OperationKind kind = operation_kind(operation);
  if (kind == OperationKind::kOrdinary) {
    std::uint64_t idle = 0;
    // Test and increment are one atomic step, so two ordinary operations cannot both find the host
    // idle. The busy return comes before InFlightPlace exists, so it gives back no place.
    if (!host.in_flight.compare_exchange_strong(idle, 1)) co_return common::make_error(kBusy);
  } else {
    host.in_flight.fetch_add(1);
    // The new generation marks a connect that is still waiting as cancelled.
    if (kind == OperationKind::kPreempting) host.generation.fetch_add(1);
  }
  // Created before the first suspension, so an abandoned task also gives its place back. It is
  // declared before the turn and so destroyed after it: the lock is free before the count falls.
  InFlightPlace place(host);
  const std::uint64_t admitted = host.generation.load();
  host.notifier.notify_all();

  auto turn = co_await host.operation_lock.lock();
  // A connect admitted at generation 4 waits; a disconnect arrives and makes it 5. When the
  // connect gets its turn, 5 differs from 4 and it ends without running.
  if (operation == HostOperation::kConnect && host.generation.load() != admitted) {
    co_return common::make_error(kCancelled);
  }
  // Read again because the generation may have risen during the wait. From here on, a change means
  // that a pre-empting operation came while this one was running.
  const std::uint64_t own = host.generation.load();
  std::optional<common::Uuid> disconnect_id;
  if (operation == HostOperation::kDisconnect) {
    disconnect_id = start_disconnect_operation(host.analytics(), own);
  }
  {
    // Cleared only when the turn has come, so a cancelled connect leaves the shown error alone.
    std::lock_guard lock(host.state_mutex);
    set_state_null(host.state.object, "error");
  }
  common::Status result = co_await host.hooks().run_command(host, request, operation, own);
  if (!result) {
    // The failure of a disconnect is reported to analytics even if a newer operation has overtaken
    // it.
    if (disconnect_id) failure_category(host.analytics(), *disconnect_id, result.code());
    // An error is recorded only when no pre-empting operation has arrived meanwhile.
    if (host.generation.load() == own) co_await apply_account_state(host, result.code());
  }
  co_return result;
}

}  // namespace

// Operations answered in this switch neither count as in flight nor wait for the lock, so they
// work while another operation runs. An unreadable operation ends here with its parse error,
// before any state is touched.
asio::awaitable<common::Status> run_operation(Host& host, const common::json::Value& request) {
  const auto operation = parse_host_operation(request);
  if (!operation) co_return operation.error();
  switch (*operation) {
    case HostOperation::kStatus:
      co_return common::Status{};
    case HostOperation::kAnalyticsView:
      analytics_view(host, request);
      co_return common::Status{};
    case HostOperation::kAnalyticsInteraction:
      parse_analytics_interaction(host.analytics(), request);
      co_return common::Status{};
    case HostOperation::kDismissRoutingNotice:
    case HostOperation::kRestartComputer:
      co_return routing_notice_operation(host, *operation);
    default:
      co_return co_await gated_operation(host, request, *operation);
  }
}

}  // namespace ovrim::host
