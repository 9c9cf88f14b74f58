#pragma once
// Taking an interrupted update over from the worker and cleaning it up once the installation is
// whole again: the setup program's two repair verbs, and the same operations for the service's
// own recovery after the new app confirmed itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/exclusive_lock.hpp"
#include "updater/journal.hpp"
#include "updater/manifest.hpp"
#include "updater/offer_verifier.hpp"
#include "updater/updater_registration.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater {

// What the repair operations use of the machine; tests replace any member.
struct RepairDeps {
  ServiceManagerOpener open_manager;
  std::function<common::Result<std::filesystem::path>()> install_dir;
  // The running program is the installed service program in its trusted folder.
  std::function<common::Status()> validate_service_install;
  // One diagnostic line (without its line break) for standard error.
  std::function<void(std::string_view)> print_line;
  std::function<std::string()> new_uuid;
  // The sleeps, clock and limits of the folder moves and removals.
  WorkerDeps files;
};

// This machine for every member left empty (validate_service_install must be supplied by the
// service program; without it the checks that need it refuse).
RepairDeps complete_repair_deps(RepairDeps deps);

// What check_update_stage_at_setup found.
struct UpdateStage {
  bool staged = false;  // false: nothing staged
  platform::ExclusiveFileLock lock;
  bool updater_absent = false;
  Journal journal;
};

common::Result<UpdateStage> check_update_stage_at_setup(const RepairDeps& deps);

// Stops relying on the worker: its registration (if any) must be stopped and is disabled, and the
// journal must not have changed. "busy" when the worker may still act.
common::Status take_over_update(const Journal& journal, const RepairDeps& deps);

// Deletes the updater's registration, moves a leftover backup aside, writes the result
// "complete" and moves the update folder aside.
common::Status finish_recovery(UpdatePhase phase, const Manifest& manifest, const RepairDeps& deps);

// "--begin-update-repair" and "--finish-update-repair".
common::Status begin_update_repair(const OfferVerifier& verifier, const RepairDeps& deps);
common::Status finish_update_repair(const OfferVerifier& verifier, const RepairDeps& deps);

// Whether the backup folder beside the installation exists; "storageUnavailable" when that
// cannot be told.
common::Result<bool> backup_exists(const RepairDeps& deps);

}  // namespace ovrim::updater
