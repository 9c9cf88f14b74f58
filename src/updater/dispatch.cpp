/*
 * Hands a prepared update over to a separate Windows service. dispatch_update claims the
 * UpdateState, loads the journal and runs the checks; then the updater service is registered, the
 * journal moves to kDispatched and the service is started. If the start fails, the caller gets an
 * error while a background thread tries again and, as a last step, lets reconcile settle the
 * state. The journal is the shared record: its phase tells later calls whether there is still
 * something to do.
 */
#include "updater/dispatch.hpp"

#include <cstdio>
#include <thread>

#include "common/clock.hpp"
#include "platform/process_info.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/journal.hpp"
#include "updater/reconcile.hpp"
#include "updater/release_version.hpp"
#include "updater/requester.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {

// Whether the journal's update has left the prepared state for good: success for an update
// already handed over, "updateInvalid" for one past repair, nothing for a prepared one.
std::optional<common::Status> settled_phase(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kPrepared:
      return std::nullopt;
    case UpdatePhase::kDispatched:
    case UpdatePhase::kInstalling:
    case UpdatePhase::kRollingBack:
      return common::Status{};
    default:
      return common::Status(common::make_error(kUpdateInvalid, "update past dispatch"));
  }
}

// The checks before anything is changed: the offer, the requester, the phase, the version and
// the files. Gives the manifest of an update still to be dispatched, nothing for one already
// under way.
common::Result<std::optional<Manifest>> check_dispatch(const Journal& journal,
                                                       const std::string& owner,
                                                       std::uint32_t session, std::uint32_t pid,
                                                       UpdateState& state,
                                                       const UpdaterDeps& deps) {
  // Checked against the current time, unlike verify_stored_offer further down, which is given
  // none.
  auto manifest = state.verifier().verify_update_offer(journal.update, deps.unix_now());
  if (!manifest) return std::move(manifest).error();
  if (journal.owner != owner || journal.session != session || journal.pid != pid) {
    return common::make_error(kPermissionDenied, "not the requester of the update");
  }
  // Windows reuses process ids, so an equal pid is not enough; the start time tells the requester
  // from a later process with the same number.
  const auto started = deps.identify(pid);
  if (!started) return started.error();
  if (*started != journal.process_start) {
    return common::make_error(kPermissionDenied, "another process with the requester's id");
  }
  // Comes before the version and file checks, so asking again about an update under way succeeds
  // without depending on them.
  if (auto settled = settled_phase(journal.phase)) {
    if (!*settled) return std::move(*settled).error();
    return std::optional<Manifest>();
  }
  if (!newer_than_running(manifest->version)) {
    return common::make_error(kUpdateInvalid, "not newer");
  }
  if (auto ok = verify_installer(*manifest); !ok) return std::move(ok).error();
  state.forget_verified_installer();
  return std::optional<Manifest>(std::move(*manifest));
}

// Registers the updater, gives it its failure actions and records the hand-over in the journal;
// a registration that cannot be completed is deleted again.
common::Status register_updater(Journal journal, const std::filesystem::path& worker,
                                const UpdaterDeps& deps,
                                std::unique_ptr<platform::ServiceHandle>& service) {
  auto manager = deps.open_manager(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return common::make_error("approvalRequired", "service manager");
  const platform::ServiceRegistration registration{updater_command_line(worker),
                                                   std::string(kUpdaterDisplayName),
                                                   platform::ServiceStartType::kAuto};
  auto created =
      (*manager)->create_service(kUpdaterServiceName, registration, kUpdaterServiceRights);
  if (!created) {
    log_win32_error("create updater service", created.error());
    return common::make_error(kUpdateFailed, "create updater service");
  }
  service = std::move(*created);
  journal.phase = UpdatePhase::kDispatched;
  // The order matters: the hand-over is written only once the failure actions are set. If setting
  // them fails, the stored journal is not touched and still says kPrepared, so a later request can
  // try again once the service is deleted.
  if (set_updater_failure_actions(*service).ok() && write_update_journal(journal).ok()) return {};
  if (const auto removed = service->remove(); removed != platform::kErrorSuccess) {
    log_win32_error("delete updater service", removed);
  }
  return common::make_error(kUpdateFailed, "updater registration incomplete");
}

common::Status dispatch(const std::string& owner, std::uint32_t session, std::uint32_t pid,
                        const std::shared_ptr<UpdateState>& state, const UpdaterDeps& deps) {
  auto journal = load_update_journal();
  if (!journal) return std::move(journal).error();
  auto checked = check_dispatch(*journal, owner, session, pid, *state, deps);
  if (!checked) return std::move(checked).error();
  if (!checked->has_value()) return {};
  const Manifest& manifest = **checked;
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  const auto worker = *folder / kWorkerFile;
  // This file becomes a service that starts by itself, so its path is checked before anything is
  // registered.
  if (!platform::verify_protected_path(worker).ok()) {
    return common::make_error(kPermissionDenied, "worker not protected");
  }
  std::unique_ptr<platform::ServiceHandle> service;
  if (auto ok = register_updater(*journal, worker, deps, service); !ok) return ok;
  state->set_progress("installing", manifest.version, 100);
  // The journal already says kDispatched here. A failed start keeps both it and the registration,
  // because the retry thread works from them.
  const auto started = start_updater_service(*service);
  if (started == platform::kErrorSuccess) return {};
  log_win32_error("start updater service", started);
  // Both are captured by copy, because the thread goes on after this call has returned.
  deps.start_thread([state, deps] { retry_updater_start(state, deps); });
  return common::make_error(kUpdateFailed, "updater service did not start");
}

// How one attempt of the retry thread ended: nothing more to do (started, running, or the
// update gone past dispatch), try again, or stop trying and go to the final step.
enum class Attempt { kDone, kAgain, kGiveUp };

Attempt try_start_once(const UpdaterDeps& deps) {
  const auto journal = load_update_journal();
  // The update has moved on, or the journal cannot be read; either way this thread has nothing to
  // start.
  if (!journal || journal->phase != UpdatePhase::kDispatched) return Attempt::kDone;
  auto manager = deps.open_manager(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return Attempt::kAgain;
  auto service = (*manager)->open_service(kUpdaterServiceName, kUpdaterServiceRights);
  // A service that cannot be opened ends the attempts early, and retry_updater_start goes straight
  // to its final step.
  if (!service) {
    log_win32_error("open updater service", service.error());
    return Attempt::kGiveUp;
  }
  const auto status = (*service)->query_status();
  if (!status) {
    log_win32_error("query updater service", status.error());
    return Attempt::kAgain;
  }
  // Values outside the known states are logged and tried again, so the test below deals with known
  // ones alone.
  if (status->state < platform::kStateStopped || status->state > platform::kStatePaused) {
    std::fprintf(stderr, "update: updater service state %u\n",
                 static_cast<unsigned>(status->state));
    return Attempt::kAgain;
  }
  // A known state other than stopped, even a pending or paused one, counts as done, and no second
  // start is attempted.
  if (status->state != platform::kStateStopped) return Attempt::kDone;
  const auto started = start_updater_service(**service);
  if (started == platform::kErrorSuccess) return Attempt::kDone;
  log_win32_error("start updater service", started);
  return Attempt::kAgain;
}

}  // namespace

// Fills just the empty members, so a caller can replace single ones and a second pass changes
// nothing. retry_updater_start relies on that when dispatch hands it a completed set.
UpdaterDeps complete_updater_deps(UpdaterDeps deps) {
  if (!deps.open_manager) deps.open_manager = system_service_manager();
  if (!deps.identify) {
    deps.identify = [](std::uint32_t pid) { return identify_requester(pid); };
  }
  if (!deps.unix_now) deps.unix_now = [] { return common::unix_now(); };
  if (!deps.sleep) deps.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  if (!deps.start_thread) {
    deps.start_thread = [](std::function<void()> body) {
      // The thread is detached and nobody joins it, so the body must own or share what it uses.
      std::thread([body = std::move(body)] {
        platform::set_current_thread_name("vpn-update-start");
        body();
      }).detach();
    };
  }
  if (!deps.reconcile) {
    deps.reconcile = [](UpdateState& state, bool start_abandoned) {
      reconcile_update_state(state, start_abandoned, complete_repair_deps({}));
    };
  }
  return deps;
}

common::Status dispatch_update(const std::string& owner, std::uint32_t session, std::uint32_t pid,
                               const std::shared_ptr<UpdateState>& state, const UpdaterDeps& deps) {
  // The claim is taken before the journal is read, so that two requests cannot both see kPrepared
  // and register the service.
  if (!state->try_begin()) return common::make_error(kUpdateFailed, "another update operation");
  BusyGuard guard(*state);
  return dispatch(owner, session, pid, state, complete_updater_deps(deps));
}

void restore_updater_failure_actions(const UpdateState& state, const ServiceManagerOpener& open) {
  const auto journal = load_update_journal();
  // Acts only during an install or a rollback, and only when the running version is the update's
  // own. A failure ends it quietly, since nothing is returned.
  if (!journal ||
      (journal->phase != UpdatePhase::kInstalling && journal->phase != UpdatePhase::kRollingBack)) {
    return;
  }
  const auto manifest = state.verifier().verify_stored_offer(journal->update);
  if (!manifest || manifest->version != kRunningVersion) return;
  const auto service = open_updater_registration(open);
  if (!service || !*service) return;
  (void)set_updater_failure_actions(**service);
}

void retry_updater_start(const std::shared_ptr<UpdateState>& state, const UpdaterDeps& given) {
  const UpdaterDeps deps = complete_updater_deps(given);
  for (int attempt = 0; attempt < kUpdaterStartAttempts; ++attempt) {
    // Pauses before the first attempt as well, because a start has just failed. If each attempt
    // asks for another, the pauses add up to kUpdaterStartAttempts times kUpdaterStartPause.
    deps.sleep(kUpdaterStartPause);
    const Attempt outcome = try_start_once(deps);
    if (outcome == Attempt::kDone) return;
    if (outcome == Attempt::kGiveUp) break;
  }
  // The claim is not held during the attempts. If another operation has it now, the final step is
  // skipped; otherwise true tells reconcile that the start was abandoned.
  if (!state->try_begin()) return;
  BusyGuard guard(*state);
  deps.reconcile(*state, true);
}

}  // namespace ovrim::updater
