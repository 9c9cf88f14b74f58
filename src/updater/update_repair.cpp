/*
 * Brings an interrupted update to an end in two verbs that both start from
 * check_update_stage_at_setup(), which returns the journal together with the recovery lock.
 * Beginning takes the update over from the worker and records kManualRepair; finishing checks the
 * installed files, records kRecovered and cleans up through finish_recovery(). The phase in the
 * journal carries the progress from one run to the next, so a cleanup that stopped halfway is
 * resumed by either verb. The stage owns the lock and must stay alive until the last write or move
 * is done.
 */
#include "updater/update_repair.hpp"

#include <cstdio>
#include <fstream>
#include <span>
#include <utility>

#include "common/uuid.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/release_payload.hpp"
#include "updater/release_version.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater {
namespace {

const char* flag_text(bool value) { return value ? "true" : "false"; }

// Whether a path exists: nothing when that cannot be told, with the system's text in `why`.
std::optional<bool> path_present(const std::filesystem::path& path, std::string& why) {
  // Only "not found" counts as absent. Any other failure, such as denied access, gives no answer,
  // so callers stop instead of taking the update for missing.
  const auto attributes = platform::read_path_attributes(path);
  if (attributes) return true;
  if (attributes.code() == platform::kNotFound) return false;
  why = attributes.error().detail;
  return std::nullopt;
}

bool one_of(UpdatePhase phase, std::initializer_list<UpdatePhase> phases) {
  for (UpdatePhase p : phases) {
    if (p == phase) return true;
  }
  return false;
}

// kRecovered is left out because its cleanup may still be outstanding; callers treat it
// separately.
bool finished_phase(UpdatePhase phase) {
  return one_of(phase, {UpdatePhase::kPrepared, UpdatePhase::kCommitted, UpdatePhase::kRolledBack});
}

// The journal is a copy, so the file gets the new phase while the caller's object keeps the old
// one.
common::Status write_phase(Journal journal, UpdatePhase phase) {
  journal.phase = phase;
  return write_update_journal(journal);
}

// "updateInvalid" when this build is older than the offer (or the parser's code).
common::Status build_not_older(const Manifest& manifest) {
  const auto build = parse_release_version(kRunningVersion);
  if (!build) return build.error();
  const auto offered = parse_release_version(manifest.version);
  if (!offered) return offered.error();
  // An equal version passes: for an offer of 0.5.0, build 0.5.0 is accepted and build 0.4.5 is
  // refused.
  if (*build < *offered) return common::make_error(kUpdateInvalid, "setup older than the update");
  return {};
}

// The stage has `staged` false and holds no lock, and its journal is a default one that must not
// be used.
common::Result<UpdateStage> nothing_staged() { return UpdateStage{}; }

// The stage check for an update folder that exists: takes the recovery lock and reads what is
// staged there.
common::Result<UpdateStage> lock_stage(const std::filesystem::path& update, bool absent,
                                       const RepairDeps& deps) {
  // `absent` was found before the lock was taken and serves just the message here; the decisions
  // below use a fresh answer.
  auto lock = recovery_lock();
  if (!lock) {
    deps.print_line(
        std::string("setup: lock protected recovery root (stage present, updater absent=")
            .append(flag_text(absent))
            .append("): ")
            .append(lock.code()));
    return std::move(lock).error();
  }
  // The registration may have changed while the lock was being obtained, so it is asked for again
  // under the lock.
  const auto again = query_updater_registration(deps.open_manager);
  if (!again) return again.error();
  const bool now_absent = !*again;
  std::string why;
  // Without an updater, another recovery may have moved the folder away before the lock was
  // obtained. A folder that is gone now means there is nothing left to do, not an error.
  if (now_absent) {
    const auto present = path_present(update, why);
    if (!present) {
      deps.print_line(std::string("setup: inspect update storage: ").append(why));
      return common::make_error(kStorageUnavailable, why);
    }
    if (!*present) return nothing_staged();
  }
  // Comes before the journal is read, so nothing is taken from a folder that others could write
  // to.
  if (auto checked = platform::verify_protected_path(update); !checked) {
    deps.print_line(std::string("setup: verify update stage (updater absent=")
                        .append(flag_text(now_absent))
                        .append("): ")
                        .append(checked.code()));
    return std::move(checked).error();
  }
  // With no updater, a folder without a journal counts as nothing staged. With a registered one,
  // the load below decides and its error is returned.
  if (now_absent) {
    const auto journal_present = path_present(update / "journal.json", why);
    if (!journal_present) {
      deps.print_line(std::string("setup: inspect update storage: ").append(why));
      return common::make_error(kStorageUnavailable, why);
    }
    if (!*journal_present) return nothing_staged();
  }
  auto journal = load_update_journal();
  if (!journal) {
    deps.print_line(std::string("setup: read protected update journal: ").append(journal.code()));
    return std::move(journal).error();
  }
  UpdateStage stage;
  stage.staged = true;
  // Moving the lock into the stage keeps it held after this function returns, for as long as the
  // caller keeps the stage.
  stage.lock = std::move(*lock);
  stage.updater_absent = now_absent;
  stage.journal = std::move(*journal);
  return stage;
}

// Checks every installed file against the installation's own "release-payload.json".
common::Status verify_installed_files(const RepairDeps& deps) {
  auto install = deps.install_dir();
  if (!install) return std::move(install).error();
  const std::filesystem::path list = *install / "release-payload.json";
  // The list supplies the digests the files are judged by, so both the folder and the list must be
  // protected before it is read.
  if (!platform::verify_protected_path(*install) || !platform::verify_protected_path(list)) {
    return common::make_error(kPermissionDenied, "installation not protected");
  }
  // Opening at the end lets tellg() give the length. It gives -1 on failure, hence the sign test
  // before the cast; a list of exactly the maximum length is accepted.
  std::ifstream in(list, std::ios::binary | std::ios::ate);
  if (!in) return common::make_error(kUpdateInvalid, "payload list unreadable");
  const std::streamoff length = in.tellg();
  if (length < 0 || static_cast<std::uint64_t>(length) > kMaxReleasePayloadBytes) {
    return common::make_error(kUpdateInvalid, "payload list length");
  }
  // The stream still stands at the end, and the parser would find nothing to read without this.
  in.seekg(0);
  auto payload = read_release_payload(in);
  if (!payload) return common::make_error(kUpdateInvalid, payload.error().detail);
  return check_payload_digests(*payload);
}

}  // namespace

RepairDeps complete_repair_deps(RepairDeps deps) {
  if (!deps.open_manager) deps.open_manager = system_service_manager();
  if (!deps.install_dir) deps.install_dir = [] { return platform::install_dir(); };
  // The default refuses, so a caller that supplies no check cannot get finish_update_repair() past
  // this point to its first write.
  if (!deps.validate_service_install) {
    deps.validate_service_install = [] {
      return common::make_error(kPermissionDenied, "no installation check");
    };
  }
  if (!deps.print_line) {
    deps.print_line = [](std::string_view line) {
      // A string_view need not end in a null character, so its length is passed as the precision.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  if (!deps.new_uuid) deps.new_uuid = [] { return common::format_uuid(common::new_uuid_v4()); };
  deps.files = complete_worker_deps(std::move(deps.files));
  return deps;
}

common::Result<bool> backup_exists(const RepairDeps& deps) {
  auto install = deps.install_dir();
  if (!install) return std::move(install).error();
  std::string why;
  const auto present = path_present(install->parent_path() / kBackupFolderName, why);
  if (!present) return common::make_error(kStorageUnavailable, why);
  return *present;
}

common::Result<UpdateStage> check_update_stage_at_setup(const RepairDeps& deps) {
  auto update = update_folder_path();
  if (!update) return std::move(update).error();
  const auto registered = query_updater_registration(deps.open_manager);
  if (!registered) return registered.error();
  std::string why;
  const auto present = path_present(*update, why);
  if (!present) {
    deps.print_line(std::string("setup: inspect update storage: ").append(why));
    return common::make_error(kStorageUnavailable, why);
  }
  // With no folder, the registration decides: no updater means nothing is staged, while a
  // registered updater without its folder is an error. An existing folder goes on to lock_stage()
  // in both cases.
  if (!*present) {
    if (!*registered) return nothing_staged();
    deps.print_line("setup: updater registered but update stage is missing");
    return common::make_error(kUpdateInvalid, "stage missing");
  }
  return lock_stage(*update, !*registered, deps);
}

common::Status take_over_update(const Journal& journal, const RepairDeps& deps) {
  if (finished_phase(journal.phase) || journal.phase == UpdatePhase::kRecovered) {
    return common::make_error(kBusy, "nothing to take over");
  }
  // While the backup exists the worker can still finish the rollback itself, so it is left alone.
  // Without a backup that way is closed and the takeover may go on.
  if (journal.phase == UpdatePhase::kRollingBack) {
    const auto backup = backup_exists(deps);
    if (!backup) return backup.error();
    if (*backup) return common::make_error(kBusy, "the worker can still restore");
  }
  auto service = open_updater_registration(deps.open_manager);
  if (!service) return std::move(service).error();
  if (*service) {
    if (auto disabled = disable_updater_service(**service, journal.phase); !disabled) {
      return disabled;
    }
  }
  // Read again after the service is disabled, since the worker could have moved on until then. A
  // different phase or offer means the caller's copy is stale, and writing it back would undo the
  // worker's progress.
  const auto again = load_update_journal();
  if (!again) return again.error();
  if (again->phase != journal.phase || again->update.payload != journal.update.payload ||
      again->update.signature != journal.update.signature) {
    return common::make_error(kBusy, "the journal changed");
  }
  // A repeated begin finds kManualRepair here and passes without recording another failure.
  if (one_of(journal.phase, {UpdatePhase::kRepairRequired, UpdatePhase::kManualRepair})) return {};
  return record_update_failure("rollback", "workerStoppedBeforeRecovery");
}

// The steps run in an order that can be repeated. The journal stays in the update folder, still at
// kRecovered, until the last move, so after a failure the next run comes back here and skips a
// registration or backup that is already gone.
common::Status finish_recovery(UpdatePhase phase, const Manifest& manifest,
                               const RepairDeps& deps) {
  if (phase != UpdatePhase::kRecovered) return common::make_error(kBusy, "not recovered");
  auto service = open_updater_registration(deps.open_manager);
  if (!service) return std::move(service).error();
  if (*service) {
    if (auto disabled = disable_updater_service(**service, UpdatePhase::kRecovered); !disabled) {
      return disabled;
    }
    if ((*service)->remove() != platform::kErrorSuccess) {
      return common::make_error("serviceUnavailable", "delete the updater service");
    }
    // Windows keeps a deleted service until its last handle is closed, so the handle is dropped
    // now and not at return.
    service->reset();
  }
  auto update = update_folder_path();
  if (!update) return std::move(update).error();
  auto install = deps.install_dir();
  if (!install) return std::move(install).error();
  const std::filesystem::path backup = install->parent_path() / kBackupFolderName;
  const auto present = backup_exists(deps);
  if (!present) return present.error();
  if (*present) {
    if (!platform::verify_protected_path(backup)) {
      return common::make_error(kPermissionDenied, "backup not protected");
    }
    // The new UUID gives every attempt its own name, so the move does not meet a folder left by an
    // earlier recovery.
    const std::filesystem::path aside =
        backup.parent_path() /
        std::string(kBackupFolderName).append("-recovered-").append(deps.new_uuid());
    const std::string where = aside.string();
    // The note is written before the move, so a moved backup always has a record of its place. If
    // the run stops in between, the next one still finds the backup and writes a new note. The
    // note later moves along with the update folder.
    if (auto noted = platform::write_atomic(
            *update / "previous-location.txt",
            std::span(reinterpret_cast<const std::uint8_t*>(where.data()), where.size()));
        !noted) {
      return common::make_error(kStorageUnavailable, "previous-location.txt");
    }
    if (!move_with_retry(backup, aside, deps.files)) {
      return common::make_error(kStorageUnavailable, "move the backup aside");
    }
  }
  if (auto written = write_update_result(
          Progress{"complete", std::string(kRunningVersion), 100, std::nullopt});
      !written) {
    return written;
  }
  // The folder stays beside its old place under a name such as "recovered-update-0.5.0-" and a
  // UUID. Once it has moved, the next stage check finds neither folder nor updater and reports
  // nothing staged.
  const std::filesystem::path kept =
      update->parent_path() /
      std::string("recovered-update-").append(manifest.version).append("-").append(deps.new_uuid());
  if (!move_with_retry(*update, kept, deps.files)) {
    return common::make_error(kStorageUnavailable, "move the update folder aside");
  }
  return {};
}

common::Status begin_update_repair(const OfferVerifier& verifier, const RepairDeps& deps) {
  auto stage = check_update_stage_at_setup(deps);
  if (!stage) return std::move(stage).error();
  if (!stage->staged) return {};
  const Journal& journal = stage->journal;
  // With the updater gone, a finished phase leaves nothing to repair. If it is still registered,
  // the same phase runs on to take_over_update(), which answers "busy".
  if (stage->updater_absent && finished_phase(journal.phase)) return {};
  const auto manifest = verifier.verify_stored_offer(journal.update);
  if (!manifest) return manifest.error();
  // An earlier finish has already checked the installation and recorded this phase, so only the
  // cleanup remains and the version check is skipped.
  if (journal.phase == UpdatePhase::kRecovered) {
    return finish_recovery(UpdatePhase::kRecovered, *manifest, deps);
  }
  // Comes before the takeover, so a setup that is too old is refused while the worker's
  // registration and the journal are still unchanged.
  if (auto newer = build_not_older(*manifest); !newer) return newer;
  if (auto taken = take_over_update(journal, deps); !taken) return taken;
  // Writes the stage's whole journal with the new phase; take_over_update() has just compared its
  // phase and offer with the file.
  return write_phase(journal, UpdatePhase::kManualRepair);
}

common::Status finish_update_repair(const OfferVerifier& verifier, const RepairDeps& deps) {
  auto stage = check_update_stage_at_setup(deps);
  if (!stage) return std::move(stage).error();
  if (!stage->staged) return {};
  const Journal& journal = stage->journal;
  // Finishing needs a begin first, or an earlier finish that stopped in its cleanup. The one
  // exception is a finished update without an updater, which succeeds with nothing to do.
  if (!one_of(journal.phase, {UpdatePhase::kManualRepair, UpdatePhase::kRecovered})) {
    if (stage->updater_absent && finished_phase(journal.phase)) return {};
    return common::make_error(kBusy, "no repair under way");
  }
  if (auto installed = deps.validate_service_install(); !installed) return installed;
  const auto manifest = verifier.verify_stored_offer(journal.update);
  if (!manifest) return manifest.error();
  if (auto newer = build_not_older(*manifest); !newer) return newer;
  if (auto files = verify_installed_files(deps); !files) return files;
  // Written once all checks have passed and before the cleanup starts, so an interrupted cleanup
  // can be resumed from the recorded phase.
  if (auto written = write_phase(journal, UpdatePhase::kRecovered); !written) return written;
  // The phase is passed explicitly because `journal` is still the copy read at the start; its
  // kManualRepair would be refused as "busy".
  return finish_recovery(UpdatePhase::kRecovered, *manifest, deps);
}

}  // namespace ovrim::updater
