#pragma once
// A prepared update found again: whether a prepareUpdate may reuse the installer downloaded
// before, the fingerprint that spares hashing an unchanged installer, and the start of the
// download task when nothing can be reused.
#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "pipe/records.hpp"
#include "updater/dispatch.hpp"
#include "updater/download.hpp"
#include "updater/installer_files.hpp"
#include "updater/manifest.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater {

struct InstallerStat {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // last write, Windows file time
};

// "installer.exe" in the update folder: "permissionDenied" unless protected, "updateFailed" when
// its metadata cannot be read.
common::Result<InstallerStat> stat_installer();

// Proves "installer.exe" matches the manifest, hashing it only when the remembered record does
// not cover it (other offer, size or last write); a proven file is remembered.
common::Status check_installer_fingerprint(UpdateState& state, const Manifest& manifest,
                                           const ChunkObserver& observer = {});

// True when the same offer of the same owner is already prepared (the journal then names the new
// requester, and the progress says "ready"); false when it must be downloaded. "updateFailed"
// while an update is under way, or the error of a check.
common::Result<bool> reuse_prepared_update(UpdateState& state, const pipe::SignedUpdate& offer,
                                           const Manifest& manifest, const Requester& requester,
                                           const UpdaterDeps& deps = {});

// Runs download_installer on `executor` and returns at once. The task owns `busy` from here on
// and clears it when it ends, or when it is dropped without running.
void spawn_download_task(asio::any_io_executor executor, Manifest manifest,
                         pipe::SignedUpdate offer, Requester requester,
                         std::shared_ptr<UpdateState> state, DownloadSettings settings);

}  // namespace ovrim::updater
