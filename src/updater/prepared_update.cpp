/*
 * Decides whether an installer already on disk can serve a new request, and starts the download
 * task for when it cannot. reuse_prepared_update checks the service registration, then the
 * journal, then the files, and last puts the new requester into the journal. The hash is skipped
 * while the record kept in UpdateState agrees with the manifest and the file. A result of false
 * asks the caller to download, while an error refuses the request. spawn_download_task expects
 * `busy` to be set already, since it only clears it.
 */
#include "updater/prepared_update.hpp"

#include <asio/post.hpp>

#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/journal.hpp"

namespace ovrim::updater {

namespace {

// Clears `busy` when the last copy of the task goes, whether the task ran or not.
class BusyRelease {
 public:
  explicit BusyRelease(std::shared_ptr<UpdateState> state) : state_(std::move(state)) {}
  ~BusyRelease() { state_->end(); }
  // A copy would call end() a second time, so the task shares one object through a shared_ptr.
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  UpdateState& state() { return *state_; }

 private:
  std::shared_ptr<UpdateState> state_;
};

// The phases that block a new request. A phase not listed, including one added to the enum later,
// counts as not under way.
bool under_way(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kDispatched:
    case UpdatePhase::kInstalling:
    case UpdatePhase::kRollingBack:
    case UpdatePhase::kRepairRequired:
    case UpdatePhase::kManualRepair:
    case UpdatePhase::kRecovered:
      return true;
    default:
      return false;
  }
}

void remember(UpdateState& state, const Manifest& manifest, const InstallerStat& stat) {
  state.remember(VerifiedInstaller{manifest.version, manifest.sha256, stat.size, stat.modified});
}

}  // namespace

common::Result<InstallerStat> stat_installer() {
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  const auto path = *folder / "installer.exe";
  // Protection is checked before the metadata is read, so a file without it gives
  // "permissionDenied" whatever its size.
  if (auto ok = platform::verify_protected_path(path); !ok) {
    return common::make_error(kPermissionDenied, "installer not protected");
  }
  const auto attributes = platform::read_path_attributes(path);
  if (!attributes) return common::make_error(kUpdateFailed, "installer metadata");
  return InstallerStat{attributes->size, attributes->last_write};
}

common::Status check_installer_fingerprint(UpdateState& state, const Manifest& manifest,
                                           const ChunkObserver& observer) {
  const auto stat = stat_installer();
  if (!stat) return stat.error();
  // The cheap test comes first: a wrong size is refused without reading the file, and the record
  // is dropped because it no longer describes what is on disk.
  if (stat->size != manifest.size) {
    state.forget_verified_installer();
    return common::make_error(kUpdateInvalid, "installer size");
  }
  const auto known = state.verified_installer();
  if (known &&
      *known == VerifiedInstaller{manifest.version, manifest.sha256, stat->size, stat->modified}) {
    return {};
  }
  if (auto ok = verify_installer(manifest, observer); !ok) return ok;
  // The stat dates from before the hashing. If the file is written in between, its new last write
  // will not match this record, and the next check hashes again.
  remember(state, manifest, *stat);
  return {};
}

// Does no hashing and takes the caller's word that the file is proven. If the file cannot be
// examined or has another size, an older record is dropped too.
void remember_verified_installer(UpdateState& state, const Manifest& manifest) {
  const auto stat = stat_installer();
  if (stat && stat->size == manifest.size) {
    remember(state, manifest, *stat);
  } else {
    state.forget_verified_installer();
  }
}

common::Result<bool> reuse_prepared_update(UpdateState& state, const pipe::SignedUpdate& offer,
                                           const Manifest& manifest, const Requester& requester,
                                           const UpdaterDeps& given) {
  const UpdaterDeps deps = complete_updater_deps(given);
  // Runs before the registration and the journal are read, so the checks below see the state it
  // leaves.
  deps.reconcile(state, false);
  const auto registered = query_updater_registration(deps.open_manager);
  if (!registered) return registered.error();
  if (*registered) return common::make_error(kUpdateFailed, "updater service registered");
  auto journal = load_update_journal();
  if (!journal) return false;  // nothing prepared that can be trusted: download afresh
  // Comes before the offer and owner are compared, so an update under way also blocks a different
  // offer or user instead of letting them download over it.
  if (under_way(journal->phase)) return common::make_error(kUpdateFailed, "update under way");
  if (journal->phase != UpdatePhase::kPrepared || journal->update != offer ||
      journal->owner != requester.owner) {
    return false;
  }
  // From here on the prepared update is the right one, so a bad file is an error and no longer a
  // reason to return false.
  if (auto ok = check_installer_fingerprint(state, manifest); !ok) return ok.error();
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  if (!platform::verify_protected_path(*folder / kWorkerFile).ok()) {
    return common::make_error(kPermissionDenied, "worker not protected");
  }
  // The owner is already known to match, so these three fields are all that can differ. The
  // journal is written only when one of them does.
  if (journal->session != requester.session || journal->pid != requester.pid ||
      journal->process_start != requester.process_start) {
    journal->session = requester.session;
    journal->pid = requester.pid;
    journal->process_start = requester.process_start;
    if (auto ok = write_update_journal(*journal); !ok) return ok.error();
  }
  // Set last, so "ready" is not shown when a check or the journal write has failed.
  state.set_progress("ready", manifest.version, 100);
  return true;
}

void spawn_download_task(asio::any_io_executor executor, Manifest manifest,
                         pipe::SignedUpdate offer, Requester requester,
                         std::shared_ptr<UpdateState> state, DownloadSettings settings) {
  // Made before posting, so `busy` is also cleared if the post throws.
  auto release = std::make_shared<BusyRelease>(std::move(state));
  // Copies of the handler share `release`, and the last one to go clears `busy`. The returned
  // status is dropped, so a failure shows only in what download_installer leaves in the state.
  asio::post(executor, [release, manifest = std::move(manifest), offer = std::move(offer),
                        requester = std::move(requester), settings = std::move(settings)] {
    (void)download_installer(release->state(), manifest, offer, requester, settings);
  });
}

}  // namespace ovrim::updater
