/*
 * Compares the stored update state with the update folder, the journal and the updater's service
 * registration, and settles what no longer fits. reconcile_update_state retires an obsolete
 * outcome file first, then acts on the journal phase: a prepared update may lose a stopped
 * registration, and a dispatched or installing one goes to recover_stale_update. Once no
 * registration is left, a folder without a journal or with an unusable prepared update is deleted.
 * confirm_repaired_update is a separate entry that takes the same recovery lock and lets the
 * installed files decide the next phase.
 */
#include "updater/reconcile.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "platform/service_manager.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/prepared_update.hpp"
#include "updater/release_payload.hpp"
#include "updater/release_version.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::updater {
namespace {

// Matches the phases of an update still being prepared, so clearing by this test keeps a reported
// outcome such as "failed".
bool transient(const Progress& progress) {
  return progress.phase == "ready" || progress.phase == "verifying" ||
         progress.phase == "downloading";
}

// The existence of a path; nothing when it cannot be told.
std::optional<bool> present(const std::filesystem::path& path) {
  const auto attributes = platform::read_path_attributes(path);
  if (attributes) return true;
  // Any error other than kNotFound gives nullopt, so a failed query of the journal file does not
  // lead to the folder being deleted.
  if (attributes.code() == platform::kNotFound) return false;
  return std::nullopt;
}

void abandon_prepared(UpdateState& state, const std::filesystem::path& update,
                      const RepairDeps& repair) {
  // The remembered installer is dropped before its folder goes. A failed removal is ignored; a
  // later reconcile pass meets the folder again.
  state.forget_verified_installer();
  (void)remove_tree_with_retry(update, repair.files);
  state.clear_progress_if(transient);
}

// Retires the outcome file of an update whose version is not newer than this build.
void retire_obsolete_result(UpdateState& state, const std::filesystem::path& data) {
  const auto result = read_update_result();
  if (!result) return;
  const auto named = parse_release_version(result->version);
  const auto running = parse_release_version(kRunningVersion);
  // An equal version is obsolete too: on build 0.4.5 a result for 0.4.5 is retired, while one for
  // 0.5.0 stays. If either version does not parse, the file is kept.
  if (!named || !running || *named > *running) return;
  const std::filesystem::path file = data / "update-result.json";
  if (platform::verify_protected_path(file)) (void)platform::remove_file(file);
  // Matching on the version leaves the progress of a different update in place.
  state.clear_progress_if(
      [&](const Progress& progress) { return progress.version == result->version; });
}

// The status of a registration that is stopped; false (and a line) when it cannot be told.
bool stopped(platform::ServiceHandle& service) {
  const auto status = service.query_status();
  if (!status) {
    std::fprintf(stderr, "update: query the updater service: Win32 error %u\n",
                 static_cast<unsigned>(status.error()));
    return false;
  }
  return status->state == platform::kStateStopped;
}

// For a stale update: the stopped worker's registration is disabled and removed.
bool retire_stopped_worker(const Journal& journal, const std::filesystem::path& update,
                           bool start_abandoned, const RepairDeps& repair) {
  auto service = open_updater_registration(repair.open_manager);
  if (!service) return false;
  // Without a registration there is no worker to wait for, so recovery goes on at once, whatever
  // the age of the files.
  if (!*service) return true;
  const auto status = (*service)->query_status();
  if (!status || status->state < platform::kStateStopped ||
      status->state > platform::kStatePaused) {
    std::fprintf(stderr, "update: updater service status unusable\n");
    return false;
  }
  // An abandoned start skips the age test only while the journal says dispatched; an installing
  // worker may have changed files and still has to be stale.
  const bool abandoned = start_abandoned && journal.phase == UpdatePhase::kDispatched;
  if (status->state != platform::kStateStopped ||
      !(abandoned || update_files_stale(update, *repair.files.clock))) {
    return false;
  }
  // Disabling comes before the second journal read, so the worker cannot be started between that
  // read and the removal. If the phase or the update differs from what the caller loaded, the
  // decision no longer holds and the registration is not removed.
  if (!disable_updater_service(**service, journal.phase)) return false;
  const auto again = load_update_journal();
  if (!again || again->phase != journal.phase || again->update != journal.update) return false;
  return (*service)->remove() == platform::kErrorSuccess;
}

// Whether the installation is still the one the worker was copied from, untouched.
bool installation_untouched(const std::filesystem::path& update, const RepairDeps& repair) {
  const auto backup = backup_exists(repair);
  // A backup, or an unknown answer about one, counts as touched. That steers recover_stale_update
  // to repair instead of deleting the update folder.
  if (!backup || *backup) return false;
  const auto install = repair.install_dir();
  return install && check_previous_version(*install, update).ok();
}

}  // namespace

bool update_files_stale(const std::filesystem::path& update, const common::Clock& clock) {
  std::optional<std::int64_t> latest_ms;
  for (const char* name : {"journal.json", "recovery.json"}) {
    const auto attributes = platform::read_path_attributes(update / name);
    if (!attributes || !attributes->last_write) continue;
    const std::int64_t ms = platform::file_time_to_unix_ms(*attributes->last_write);
    latest_ms = latest_ms ? std::max(*latest_ms, ms) : ms;
  }
  // With neither write time readable there is nothing to measure from, so the update does not
  // count as stale.
  if (!latest_ms) return false;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count();
  // A clock set back to before the last write also means not stale. With writes at 10000 ms and
  // 50000 ms the later one counts: 139999 ms is 89999 ms on and too early, 140000 ms is exactly 90
  // s and stale.
  return now_ms >= *latest_ms &&
         now_ms - *latest_ms >=
             std::chrono::duration_cast<std::chrono::milliseconds>(kStaleUpdateAfter).count();
}

bool prepared_update_usable(UpdateState& state, const std::filesystem::path& update,
                            const Manifest& manifest) {
  // The tests run in this order and stop at the first that fails; callers treat any failure as a
  // reason to abandon the folder.
  return newer_than_running(manifest.version) &&
         check_installer_fingerprint(state, manifest).ok() &&
         platform::verify_protected_path(update / kWorkerFile).ok();
}

void recover_stale_update(UpdateState& state, const std::filesystem::path& update,
                          bool start_abandoned, const RepairDeps& repair) {
  // The lock is held until return, and the journal is read again under it because the caller's
  // copy was loaded before.
  auto lock = recovery_lock();
  if (!lock) return;
  auto journal = load_update_journal();
  if (!journal ||
      (journal->phase != UpdatePhase::kDispatched && journal->phase != UpdatePhase::kInstalling)) {
    return;
  }
  if (!retire_stopped_worker(*journal, update, start_abandoned, repair)) return;
  const auto offer = state.verifier().verify_stored_offer(journal->update);
  // If the stored offer does not verify, its version cannot be named and the running version
  // stands in for it in the reported progress.
  const std::string version = offer ? offer->version : std::string(kRunningVersion);
  if (installation_untouched(update, repair)) {
    // Nothing was replaced, so the update simply ends as failed at 0 percent. The outcome is
    // written first; it lies outside the update folder and survives the removal below.
    const Progress failed{"failed", version, 0, std::string(kUpdateFailed)};
    (void)write_update_result(failed);
    state.replace_progress(failed);
    state.forget_verified_installer();
    (void)remove_tree_with_retry(update, repair.files);
    return;
  }
  (void)record_update_failure("recoverStale", kUpdateFailed);
  // Here the folder stays, since the repair needs its journal. Progress is changed only once the
  // new phase is on disk, so the two do not disagree.
  journal->phase = UpdatePhase::kRepairRequired;
  if (write_update_journal(*journal)) {
    state.set_progress("failed", version, 100, "updateRepairRequired");
  }
}

void reconcile_update_state(UpdateState& state, bool start_abandoned, const RepairDeps& repair) {
  const auto update = update_folder_path();
  // This runs before the folder is looked at, so an obsolete outcome is retired even when no
  // update folder exists.
  if (update) retire_obsolete_result(state, update->parent_path());
  if (!update) return;
  const auto folder = present(*update);
  // An unknown answer is handled like a missing folder: the remembered installer is forgotten, but
  // nothing on disk is touched.
  if (!folder || !*folder) {
    state.forget_verified_installer();
    return;
  }
  if (!platform::verify_protected_path(*update)) return;
  if (const auto journal = load_update_journal()) {
    if (journal->phase == UpdatePhase::kPrepared) {
      auto service = open_updater_registration(repair.open_manager);
      // Only a stopped registration is removed. Its removal can let the registration check further
      // down pass, so that the prepared update is examined.
      if (service && *service && stopped(**service)) (void)(*service)->remove();
    } else if (journal->phase == UpdatePhase::kDispatched ||
               journal->phase == UpdatePhase::kInstalling) {
      recover_stale_update(state, *update, start_abandoned, repair);
      // Recovery may have deleted the folder; going on would take the missing journal for an
      // abandoned preparation.
      const auto still = present(*update);
      if (!still || !*still) return;
    }
  }
  const auto registered = query_updater_registration(repair.open_manager);
  // While an updater is registered, or that cannot be told, the folder is left alone because a
  // worker may still use it.
  if (!registered || *registered) return;
  const auto journal_file = present(*update / "journal.json");
  if (journal_file && !*journal_file) {
    abandon_prepared(state, *update, repair);
    return;
  }
  // The journal is loaded again because the recovery above may have rewritten its phase.
  const auto journal = load_update_journal();
  if (!journal || journal->phase != UpdatePhase::kPrepared) return;
  // The current time goes in here, unlike verify_stored_offer, so a prepared update whose offer
  // has expired is abandoned.
  const auto offer =
      state.verifier().verify_update_offer(journal->update, common::unix_now(*repair.files.clock));
  if (!offer || !prepared_update_usable(state, *update, *offer)) {
    abandon_prepared(state, *update, repair);
  }
}

common::Status confirm_repaired_update(const Journal& journal, const OfferVerifier& verifier,
                                       const RepairDeps& repair) {
  auto lock = recovery_lock();
  if (!lock) return std::move(lock).error();
  const auto again = load_update_journal();
  if (!again) return again.error();
  // The whole journal is compared, so a change made between the caller's read and the lock gives
  // kBusy instead of acting on old data.
  if (*again != journal) return common::make_error(kBusy, "the journal changed");
  const auto manifest = verifier.verify_stored_offer(journal.update);
  if (!manifest) return manifest.error();
  if (auto installed = repair.validate_service_install(); !installed) return installed;
  // The installed files can be vouched for only by the build they belong to, so an offer for
  // another version ends here, before anything is written.
  if (manifest->version != kRunningVersion) {
    return common::make_error(kUpdateInvalid, "another version");
  }
  const auto backup = backup_exists(repair);
  if (!backup) return common::make_error(kStorageUnavailable, backup.error().detail);
  if (*backup) return common::make_error(kUpdateInvalid, "a backup is still there");
  if (auto taken = take_over_update(journal, repair); !taken) return taken;
  Journal next = journal;
  // On a mismatch the failure is recorded before the phase changes; if recording fails, the
  // journal is not rewritten here and that error is returned.
  if (auto files = verify_installed_payload(*manifest); !files) {
    if (auto recorded = record_update_failure("verifyTarget", files.code()); !recorded) {
      return recorded;
    }
    next.phase = UpdatePhase::kRepairRequired;
    if (auto written = write_update_journal(next); !written) return written;
    return common::make_error("updateRepairRequired", "installed files differ");
  }
  // The phase is stored before the clean-up starts, so an interruption in finish_recovery leaves a
  // journal that already says the files matched.
  next.phase = UpdatePhase::kRecovered;
  if (auto written = write_update_journal(next); !written) return written;
  return finish_recovery(UpdatePhase::kRecovered, *manifest, repair);
}

}  // namespace ovrim::updater
