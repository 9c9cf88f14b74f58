/*
 * Drives a single upkeep pass as a coroutine whose steps return false to end it. The pass takes
 * the operation lock without waiting, handles a restore request and an expired sign-in, and then
 * reads the generation that later checkpoints compare against. The service's status is applied
 * under the state lock, and its StatusResult decides whether an install cuts the pass short.
 * Account steps need a session in the vault, while the update check runs without one. No state
 * lock is held across a suspension, so state is read again after awaited work.
 */
#include "host/upkeep/maintenance.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/clock.hpp"
#include "host/marker_files.hpp"
#include "host/upkeep/account_upkeep.hpp"
#include "host/upkeep/auto_update.hpp"
#include "host/upkeep/service_status.hpp"

namespace ovrim::host {
namespace {

constexpr std::string_view kRestoreInternet = "restore-internet.json";

bool current(const Host& host, std::uint64_t generation) {
  return still_current(host, generation, OwnPlaces::kNone);
}

// The command line asked for the internet back while the app was not running: the wish to be
// connected goes, the tunnel comes down, and only then is the request removed. False ends the
// round (the request stays and is acted on again).
asio::awaitable<bool> restore_internet(Host& host) {
  auto load = [&folder = host.backend().folder()] { return load_restore_internet(folder); };
  auto request = co_await run_blocking(host, std::move(load));
  // A failed read, a missing request and a stored false all let the round go on, and the file is
  // left as it is.
  if (!request || !*request || !**request) co_return true;
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    // All three go together: a later reply with protection active sets desired_connected again if
    // either the preference or resume_after_update still allows it.
    state.desired_connected = false;
    state.preferences.desired_connected = false;
    state.preferences.resume_after_update = false;
    // When saving fails, the wish in memory is already cleared but the request file remains, so
    // the next round repeats the whole step.
    if (!save_preferences(host.backend().folder(), state.preferences)) co_return false;
  }
  if (!co_await wait_disconnected(host)) co_return false;
  auto remove = [&folder = host.backend().folder()] { return folder.remove(kRestoreInternet); };
  co_return static_cast<bool>(co_await run_blocking(host, std::move(remove)));
}

// False when the round must end here (the host is restarting or uninstalled).
bool expire_sign_in(Host& host) {
  std::lock_guard lock(host.state_mutex);
  HostState& state = host.state;
  if (state.phase == HostPhase::kRestarting || state.phase == HostPhase::kUninstalled) {
    return false;
  }
  // A restarting or uninstalled host has returned by now, so its phase is not overwritten with
  // kSignedOut.
  if (state.pending_sign_in && common::is_stale(state.pending_sign_in->started, host.clock())) {
    state.pending_sign_in.reset();
    state.phase = HostPhase::kSignedOut;
    set_state_text(state.object, "error", "authenticationTimedOut");
  }
  return true;
}

bool signed_in(Host& host) {
  account::BackendContext& backend = host.backend();
  std::lock_guard lock(backend.vault_lock);
  return backend.vault.session.has_value();
}

// The account steps; false when the round ended at one of their checkpoints.
asio::awaitable<bool> account_steps(Host& host, std::uint64_t generation, bool status_ok) {
  // Other work can run while a step is suspended, hence the check after it. The answer of
  // check_account is kept until keep_connection is done, so a lease is renewed last.
  co_await refresh_site_catalog(host, generation);
  if (!current(host, generation)) co_return false;
  co_await sync_routing_policy(host, status_ok);
  if (!current(host, generation)) co_return false;
  const bool account_due = co_await check_account(host, generation);
  if (!current(host, generation)) co_return false;
  co_await keep_connection(host, generation, status_ok);
  if (!current(host, generation)) co_return false;
  if (account_due) co_await renew_lease(host, generation);
  co_return true;
}

// The status request and what follows from it, up to the account steps. False ends the round.
asio::awaitable<bool> status_steps(const std::shared_ptr<Host>& host, const UpkeepHooks& hooks,
                                   std::uint64_t generation, bool& status_ok) {
  const pipe::Command status{pipe::Status{}};
  auto reply = co_await host->hooks().service->send(status);
  if (!current(*host, generation)) co_return false;
  // Set after the checkpoint: a reply overtaken by an operation leaves the caller's value false.
  status_ok = reply.ok();
  std::optional<std::string> service_state;
  if (!reply) service_state = co_await run_blocking(*host, hooks.query_service_state);
  bool proxy_active = false;
  if (reply && reply->connected) {
    proxy_active = co_await run_blocking(*host, hooks.system_proxy_active);
  }
  StatusResult result;
  {
    // Reply and traffic sample are taken over under one lock. A failed request has a total of 0,
    // but it also counts as not connected, so the sample is cleared instead of measured.
    std::lock_guard lock(host->state_mutex);
    result = apply_status_result(*host, reply, service_state, proxy_active, generation);
    update_traffic_sample(host->state.maintenance, reply && reply->connected, result.traffic_total,
                          common::unix_now(host->clock()));
  }
  if (result.confirm_update) {
    // Detached, so the round does not wait for the confirmation; the shared pointer passed along
    // keeps the host alive until it is done.
    asio::co_spawn(host->executor(), confirm_update_task(host), asio::detached);
  }
  if (result.pass_ends) co_return false;
  if (result.ready_version &&
      co_await install_prepared_update(*host, hooks, *result.ready_version)) {
    co_return false;
  }
  if (result.install_now) {
    co_await install_when_ready(*host);
    co_return false;
  }
  {
    // The phase is read again because an update may still be under way without any of the results
    // above having ended the round.
    std::lock_guard lock(host->state_mutex);
    if (host->state.phase == HostPhase::kUpdating) co_return false;
  }
  co_return current(*host, generation);
}

// Keeps the seams alive for the whole round.
asio::awaitable<void> round_with(std::shared_ptr<Host> host,
                                 std::shared_ptr<const UpkeepHooks> seams) {
  // maintenance_round takes the hooks by reference, so this frame owns them until it finishes.
  co_await maintenance_round(std::move(host), *seams);
}

}  // namespace

void update_traffic_sample(MaintenanceState& m, bool connected, std::uint64_t total,
                           std::uint64_t now) {
  if (!connected) {
    m.traffic_window_valid = false;
    m.traffic_sample_at = 0;
    m.traffic_sample_bytes = 0;
    m.traffic_window_bytes = 0;
    return;
  }
  // Zero marks "no sample yet": the first connected total is just the starting point, as bytes
  // moved before it have no known time span.
  if (m.traffic_sample_at == 0) {
    m.traffic_sample_at = now;
    m.traffic_sample_bytes = total;
    m.traffic_window_bytes = 0;
    m.traffic_window_valid = false;
    return;
  }
  // A clock that went back gives a span of 0, which leaves the sample alone.
  const std::uint64_t span = now > m.traffic_sample_at ? now - m.traffic_sample_at : 0;
  if (span < kTrafficWindowSeconds) return;
  // The start moves when a window is complete; moving it every 2 s would keep the span below 60.
  // From 1,000 to 401,000 bytes the window is 400,000; from 401,000 down to 10 it is 0 rather than
  // a wrapped number.
  m.traffic_window_bytes = total - std::min(m.traffic_sample_bytes, total);
  m.traffic_sample_at = now;
  m.traffic_sample_bytes = total;
  m.traffic_window_valid = true;
}

asio::awaitable<void> maintenance_round(std::shared_ptr<Host> host, const UpkeepHooks& hooks) {
  if (host->in_flight.load() != 0) co_return;
  auto turn = host->operation_lock.try_lock();
  if (!turn) co_return;
  if (!co_await restore_internet(*host)) co_return;
  if (!expire_sign_in(*host)) co_return;
  // Read after the steps above, so a change made up to this point does not end the round.
  const std::uint64_t generation = host->generation.load();
  bool status_ok = false;
  if (!co_await status_steps(host, hooks, generation, status_ok)) co_return;
  if (signed_in(*host) && !co_await account_steps(*host, generation, status_ok)) co_return;
  if (!current(*host, generation)) co_return;
  if (!co_await check_updates_when_due(*host, hooks, generation)) co_return;
  if (!current(*host, generation)) co_return;
  if (status_ok) co_await auto_update(*host, hooks);
}

HostHooks with_upkeep_hooks(HostHooks hooks, UpkeepHooks upkeep) {
  // One completed set of hooks is shared by all rounds; the lambda hands its pointer to each of
  // them.
  auto seams = std::make_shared<const UpkeepHooks>(complete_upkeep_hooks(std::move(upkeep)));
  hooks.maintenance_round = [seams](std::shared_ptr<Host> host) {
    return round_with(std::move(host), seams);
  };
  return hooks;
}

}  // namespace ovrim::host
