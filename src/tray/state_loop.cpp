/*
 * Polls the host on the calling thread: each pass sends a status request, blocks for the reply,
 * renders it and picks the next pause. A failed request leaves the last good state in place, and
 * that state then decides the pause.
 */
#include "tray/state_loop.hpp"

#include <algorithm>
#include <future>
#include <initializer_list>

#include "tray/state_fields.hpp"

namespace ovrim::tray {

namespace json = common::json;

void RefreshSignal::wake() {
  {
    // Set under the lock so that a waiter between its check and its sleep cannot miss the wake.
    std::lock_guard lock(mutex_);
    stored_ = true;
  }
  cv_.notify_one();
}

bool RefreshSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool woken = cv_.wait_for(lock, limit, [this] { return stored_; });
  // Clearing it uses up the signal, so one wake ends one wait.
  stored_ = false;
  return woken;
}

std::chrono::seconds choose_pause(const std::optional<json::Value>& last, bool ui_visible) {
  if (!last || ui_visible) return kFastPause;
  // A missing phase counts as "loading" here, unlike in tray_phase.
  const auto phase = string_member(*last, "phase").value_or("loading");
  if (one_of(phase,
             {"loading", "updating", "signingIn", "connecting", "restarting", "disconnecting"}))
    return kFastPause;
  if (is_true(*last, "busy") || is_true(*last, "routingPending")) return kFastPause;
  if (const auto* progress = last->find("updateProgress")) {
    const auto p = string_member(*progress, "phase");
    if (p && one_of(*p, {"verifying", "installing", "downloading"})) return kFastPause;
  }
  return kSlowPause;
}

json::Value status_request(bool ui_visible) {
  return *json::parse(ui_visible ? R"({"operation":"status","uiVisible":true})"
                                 : R"({"operation":"status","uiVisible":false})");
}

// Blocks without a time limit. The callback must run once: a second set_value would throw.
common::Result<json::Value> wait_for_host(const HostCall& host_call, json::Value request) {
  std::promise<common::Result<json::Value>> answer;
  auto reply = answer.get_future();
  host_call(std::move(request),
            [&answer](common::Result<json::Value> r) { answer.set_value(std::move(r)); });
  return reply.get();
}

std::chrono::seconds StateLoop::pass() {
  auto outcome = wait_for_host(deps_.host_call, status_request(deps_.ui_visible()));
  if (outcome) {
    deps_.render_state(*outcome);
    // A missing phase passes this test, as an empty optional differs from "loading".
    if (first_pending_ && string_member(*outcome, "phase") != "loading") {
      first_pending_ = false;
      if (deps_.show_on_first) deps_.show_main_surface();
    }
    // Moved last, because the lines above still read the outcome.
    last_state_ = std::move(outcome).value();
  }
  // Visibility is asked again, since this pass may have opened a window.
  return choose_pause(last_state_, deps_.ui_visible());
}

void StateLoop::run() {
  for (;;) {
    const auto pause = pass();
    if (deps_.wait) {
      deps_.wait(pause);
    } else {
      (void)deps_.refresh->wait_for(pause);
    }
  }
}

}  // namespace ovrim::tray
