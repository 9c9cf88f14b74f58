#include "host/upkeep/auto_update.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <limits>

#include "account/api_errors.hpp"
#include "analytics/client.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/wipe.hpp"
#include "host/commands/update_check.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/host_creation.hpp"
#include "host/marker_files.hpp"
#include "host/upkeep/service_status.hpp"
#include "updater/release_version.hpp"

namespace ovrim::host {
namespace {

constexpr std::string_view kUpdateFailed = "updateFailed";

void count_attempt(MaintenanceState& m, std::uint64_t now) {
  if (m.auto_update_attempts != std::numeric_limits<std::uint32_t>::max()) {
    ++m.auto_update_attempts;
  }
  m.next_auto_update_at = now + auto_update_retry_delay(m.auto_update_attempts);
}

analytics::AnalyticsClient* analytics_client(Host& host) {
  AnalyticsSink* sink = host.analytics().sink();
  return sink != nullptr ? sink->client() : nullptr;
}

void report_accepted(Host& host, const common::Uuid& operation) {
  capture_if_enabled(host.analytics(), analytics::OperationAccepted{operation});
}

asio::awaitable<common::Result<pipe::Reply>> send_install(Host& host) {
  co_await analytics::sync_queue(analytics_client(host));
  const pipe::Command command{pipe::InstallUpdate{}};
  co_return co_await host.hooks().service->send(command);
}

// The outcome of "installUpdate" as both installation paths take it; true when the round ends.
bool take_install_outcome(Host& host, const common::Result<pipe::Reply>& reply,
                          const common::Uuid& operation) {
  if (!reply && reply.code() == kServiceUnavailable) {
    set_phase(host, HostPhase::kUpdating);
    return true;
  }
  if (reply && !reply->error) {
    std::lock_guard lock(host.state_mutex);
    set_state_null(host.state.object, "error");
    host.state.phase = HostPhase::kRestarting;
    return true;
  }
  failure_category(host.analytics(), operation, kUpdateFailed);
  return false;
}

// A "prepareUpdate" answered without error and with the update ready at `version`.
bool ready_at(const common::Result<pipe::Reply>& reply, std::string_view version) {
  return reply && !reply->error && reply->update_progress &&
         reply->update_progress->phase == "ready" && reply->update_progress->version == version;
}

// Marks `version` as attempted and keeps the wish to be connected for after the update. The
// attempted version stays in memory when the preferences cannot be saved.
common::Status mark_attempt(Host& host, const std::string& version) {
  std::lock_guard lock(host.state_mutex);
  Preferences& prefs = host.state.preferences;
  prefs.auto_update_attempted_version = version;
  prefs.resume_after_update = host.state.desired_connected;
  prefs.update_result_seen.reset();
  return save_preferences(host.backend().folder(), prefs);
}

std::optional<std::string> attempted_version(Host& host) {
  std::lock_guard lock(host.state_mutex);
  return host.state.preferences.auto_update_attempted_version;
}

void restore_attempt(Host& host, std::optional<std::string> old, bool save) {
  std::lock_guard lock(host.state_mutex);
  host.state.preferences.auto_update_attempted_version = std::move(old);
  if (save) (void)save_preferences(host.backend().folder(), host.state.preferences);
}

// The offer stored when it was prepared, handed to the service again. True when the service
// holds it ready at `version` again.
asio::awaitable<bool> stage_again(Host& host, const UpkeepHooks& hooks,
                                  const std::string& version) {
  auto read = [&folder = host.backend().folder()] { return folder.read(kStagedUpdateFile, false); };
  auto outcome = co_await run_blocking(host, std::move(read));
  if (outcome.kind != ReadKind::kBytes) co_return false;
  // The bytes read are wiped when `outcome` goes.
  auto offer = deserialize_signed_update(common::as_text(outcome.bytes));
  if (!offer) co_return false;
  auto verified = hooks.verify_offer(*offer, now_of(host));
  if (!verified || *verified != version) co_return false;
  const pipe::Command command{pipe::PrepareUpdate{std::move(*offer)}};
  auto prepared = co_await host.hooks().service->send(command);
  co_return ready_at(prepared, version);
}

// The kept offer's version and what auto_update should do with it.
enum class AutoAction { kNone, kPrepare, kInstall };

AutoAction decide(HostState& state, std::optional<std::uint64_t> idle, std::uint64_t now,
                  std::string& version) {
  const StateObject& object = state.object;
  MaintenanceState& m = state.maintenance;
  if (!state_flag(object, "helperInstalled") || state_flag(object, "updateRequired")) {
    return AutoAction::kNone;
  }
  const auto progress_it = object.find("updateProgress");
  const common::json::Value* progress =
      progress_it != object.end() && progress_it->second.is_object() ? &progress_it->second
                                                                     : nullptr;
  auto progress_text = [progress](std::string_view key) -> std::optional<std::string_view> {
    const common::json::Value* v = progress != nullptr ? progress->find(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  if (progress_text("error") == "updateRepairRequired") return AutoAction::kNone;
  if (state.phase == HostPhase::kUninstalled || state.phase == HostPhase::kUpdating ||
      state.phase == HostPhase::kRestarting) {
    return AutoAction::kNone;
  }
  const auto available = object.find("availableUpdate");
  const common::json::Value* offered_version =
      available != object.end() ? available->second.find("version") : nullptr;
  if (!m.kept_offer || offered_version == nullptr || !offered_version->is_string()) {
    return AutoAction::kNone;
  }
  version = std::string(offered_version->as_string());
  const auto& attempted = state.preferences.auto_update_attempted_version;
  const auto phase = progress_text("phase");
  const auto error = progress_text("error");
  if (progress_text("version") == version) {
    if (phase == "ready") {
      m.auto_update_attempts = 0;
      m.auto_update_failure_counted = false;
      const bool install =
          idle && should_install_now(
                      {phase_name(state.phase), idle, state.ui_visible, m.traffic_window_bytes,
                       m.traffic_window_valid, version,
                       attempted ? std::optional<std::string_view>(*attempted) : std::nullopt});
      return install ? AutoAction::kInstall : AutoAction::kNone;
    }
    if (phase == "verifying" || phase == "installing" || phase == "rolledBack" ||
        phase == "downloading") {
      return AutoAction::kNone;
    }
    if (error == "updateInvalid" || error == "updateRepairRequired" ||
        error == "updateNeedsSpace") {
      return AutoAction::kNone;
    }
    if (phase == "failed" && !m.auto_update_failure_counted) {
      m.auto_update_failure_counted = true;
      count_attempt(m, now);
    }
  }
  if (attempted == version || now < m.next_auto_update_at) return AutoAction::kNone;
  return AutoAction::kPrepare;
}

asio::awaitable<void> prepare(Host& host, pipe::SignedUpdate offer) {
  const pipe::SignedUpdate kept = offer;
  const pipe::Command command{pipe::PrepareUpdate{std::move(offer)}};
  auto reply = co_await host.hooks().service->send(command);
  if (reply && !reply->error) {
    auto save = [&folder = host.backend().folder(), &kept] { save_staged_update(folder, kept); };
    co_await run_blocking(host, std::move(save));
    std::lock_guard lock(host.state_mutex);
    MaintenanceState& m = host.state.maintenance;
    m.auto_update_failure_counted = false;
    if (reply->update_progress) {
      if (reply->update_progress->phase == "ready") m.auto_update_attempts = 0;
      set_state(host.state.object, "updateProgress", progress_value(*reply->update_progress));
    }
    co_return;
  }
  std::lock_guard lock(host.state_mutex);
  count_attempt(host.state.maintenance, now_of(host));
}

asio::awaitable<void> install(Host& host, pipe::SignedUpdate offer, const std::string& version) {
  const pipe::Command command{pipe::PrepareUpdate{std::move(offer)}};
  auto reply = co_await host.hooks().service->send(command);
  if (!ready_at(reply, version)) co_return;
  const common::Uuid operation = capture_update_started(host.analytics(), version);
  if (!mark_attempt(host, version)) co_return;
  report_accepted(host, operation);
  (void)take_install_outcome(host, co_await send_install(host), operation);
}

}  // namespace

std::uint64_t auto_update_retry_delay(std::uint32_t attempts) {
  if (attempts == 0) return 0;
  return kAutoUpdateRetry[std::min<std::size_t>(attempts, kAutoUpdateRetry.size()) - 1];
}

bool should_install_now(const InstallConditions& c) {
  if (c.version.empty() || c.ui_visible || !c.idle || *c.idle <= kMinIdleSeconds ||
      c.attempted == c.version) {
    return false;
  }
  if (c.phase == "signedOut" || c.phase == "disconnected") return true;
  if (c.phase == "connected") return c.window_valid && c.window_bytes <= kQuietWindowBytes;
  return false;
}

asio::awaitable<bool> install_prepared_update(Host& host, const UpkeepHooks& hooks,
                                              const std::string& ready_version) {
  {
    std::lock_guard lock(host.state_mutex);
    const StateObject& object = host.state.object;
    const auto progress = object.find("updateProgress");
    const common::json::Value* error =
        progress != object.end() ? progress->second.find("error") : nullptr;
    if (!state_flag(object, "helperInstalled") || state_flag(object, "updateRequired") ||
        (error != nullptr && error->is_string() && error->as_string() == "updateRepairRequired") ||
        ready_version.empty() || ready_version == kAppVersion ||
        host.state.preferences.auto_update_attempted_version == ready_version) {
      co_return false;
    }
  }
  auto ready = updater::parse_release_version(ready_version);
  auto running = updater::parse_release_version(kAppVersion);
  if (!ready || !running || !(*ready > *running)) co_return false;
  const common::Uuid operation = capture_update_started(host.analytics(), ready_version);
  std::optional<std::string> old = attempted_version(host);
  if (!mark_attempt(host, ready_version)) {
    restore_attempt(host, std::move(old), false);
    co_return false;
  }
  report_accepted(host, operation);
  auto reply = co_await send_install(host);
  if (reply && reply->error == "permissionDenied") {
    if (!co_await stage_again(host, hooks, ready_version)) {
      restore_attempt(host, std::move(old), true);
      failure_category(host.analytics(), operation, "permissionDenied");
      co_return false;
    }
    const pipe::Command again{pipe::InstallUpdate{}};
    reply = co_await host.hooks().service->send(again);
  }
  co_return take_install_outcome(host, reply, operation);
}

asio::awaitable<void> install_when_ready(Host& host) {
  auto reply = co_await send_install(host);
  if (!reply && reply.code() == kServiceUnavailable) co_return;
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  if (reply && !reply->error) {
    set_state_null(state.object, "error");
    state.phase = HostPhase::kRestarting;
    co_return;
  }
  set_state_text(state.object, "error",
                 reply ? account::map_api_error(*reply->error) : std::string_view(reply.code()));
  state.phase = connection_phase(state);
}

asio::awaitable<bool> check_updates_when_due(Host& host, const UpkeepHooks& hooks,
                                             std::uint64_t generation) {
  {
    std::lock_guard lock(host.state_mutex);
    if (now_of(host) < host.state.maintenance.next_update_check_at) co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (hooks.check_for_update(host) || wait_cancelled(host, generation, OwnPlaces::kNone));
  co_return outcome.index() == 0;
}

asio::awaitable<void> auto_update(Host& host, const UpkeepHooks& hooks) {
  const auto idle = hooks.idle_seconds();
  std::string version;
  std::optional<pipe::SignedUpdate> offer;
  AutoAction action = AutoAction::kNone;
  {
    std::lock_guard lock(host.state_mutex);
    action = decide(host.state, idle, now_of(host), version);
    if (action != AutoAction::kNone) offer = host.state.maintenance.kept_offer;
  }
  if (action == AutoAction::kPrepare) co_await prepare(host, std::move(*offer));
  if (action == AutoAction::kInstall) co_await install(host, std::move(*offer), version);
}

}  // namespace ovrim::host
