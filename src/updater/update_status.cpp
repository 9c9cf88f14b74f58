/*
 * Works out the progress to report from the journal in the update folder, or from the result file
 * once that folder is gone. With the busy flag taken, the journal is loaded, its offer verified
 * and its phase translated into a progress stored in UpdateState. A committed or rolled back
 * update may then have its folder deleted. While another operation holds the flag, the stored
 * progress is returned and no file is touched.
 */
#include "updater/update_status.hpp"

#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "platform/tree_removal.hpp"
#include "updater/installer_files.hpp"
#include "updater/journal.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::updater {

namespace {

struct Derived {
  const char* phase;
  std::optional<std::string_view> error;
};

Derived derive(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kPrepared:
      return {"ready", std::nullopt};
    case UpdatePhase::kRepairRequired:
    case UpdatePhase::kManualRepair:
      return {"failed", "updateRepairRequired"};
    case UpdatePhase::kCommitted:
      return {"complete", std::nullopt};
    case UpdatePhase::kRolledBack:
      return {"rolledBack", "updateRolledBack"};
    default:
      // Dispatched, installing and rolling back; a recovered update counts as installing until
      // the setup program's recovery has finished it.
      return {"installing", std::nullopt};
  }
}

// Once the worker has recorded the same outcome and is no longer registered, the update folder
// has served its purpose.
void clean_up_finished(UpdateState& state, const std::filesystem::path& folder,
                       const Progress& now) {
  const auto result = read_update_result();
  // After the deletion a restarted service has just the result file to go by, so it must agree
  // with the journal first. A record for 0.4.9 beside a journal for 0.5.0 keeps the folder.
  if (!result || result->version != now.version || result->phase != now.phase) return;
  const auto registered = query_updater_registration();
  // A failed query is treated like a registered worker: without a clear "no" nothing is deleted.
  if (!registered || *registered) return;
  const auto worker = folder / "worker.exe";
  const auto attributes = platform::read_path_attributes(worker);
  const bool gone = !attributes.ok();
  // The worker program goes before the rest. If it cannot be removed, the journal is still there
  // and a later call tries again.
  if (!gone &&
      !(platform::verify_protected_path(worker).ok() && platform::remove_file(worker).ok())) {
    return;
  }
  state.forget_verified_installer();
  (void)platform::remove_folder_tree(folder);
}

void refresh_from_journal(UpdateState& state, const std::filesystem::path& folder) {
  const auto journal = load_update_journal();
  if (!journal) return;
  // The version reported comes from the verified offer. If verification fails, the progress stays
  // as it was.
  const auto manifest = state.verifier().verify_stored_offer(journal->update);
  if (!manifest) return;
  const Derived d = derive(journal->phase);
  state.set_progress(d.phase, manifest->version, 100, d.error);
  if (journal->phase == UpdatePhase::kCommitted || journal->phase == UpdatePhase::kRolledBack) {
    clean_up_finished(state, folder, *state.progress());
  }
}

}  // namespace

std::optional<Progress> update_status(UpdateState& state) {
  if (!state.try_begin()) return state.progress();
  // Created after the flag has been won, because its destructor would otherwise clear a flag that
  // belongs to another operation.
  BusyGuard guard(state);
  const auto folder = update_folder_path();
  const auto attributes = folder ? platform::read_path_attributes(*folder)
                                 : common::Result<platform::PathAttributes>(folder.error());
  if (attributes.ok() && attributes->is_directory) {
    refresh_from_journal(state, *folder);
  } else {
    // The worker clears the update folder away after writing its outcome to the result file.
    const auto current = state.progress();
    // These are the states that still await an outcome. A progress such as "ready" is not
    // overwritten by an older result file.
    if (current && (current->phase == "installing" || current->error == "updateRepairRequired")) {
      if (auto stored = read_update_result(); stored.ok())
        state.replace_progress(std::move(*stored));
    }
  }
  return state.progress();
}

}  // namespace ovrim::updater
