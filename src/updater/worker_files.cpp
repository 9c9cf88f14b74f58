// The worker's folder operations: moves and removals retried while something still holds a file,
// the wait for free program files and the check that a folder holds the previous version.
#include <system_error>

#include "platform/protected_dir.hpp"
#include "platform/tree_removal.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/updater_registration.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater {
namespace {

constexpr platform::Win32Error kErrorLockViolation = 33;
// Windows keeps a deleted file's name until its last handle closes, so removing the parent folder
// can report "not empty" for a moment; that is why this error counts as retryable.
constexpr platform::Win32Error kErrorDirNotEmpty = 145;

bool retryable(platform::Win32Error error) {
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation ||
         error == kErrorLockViolation || error == kErrorDirNotEmpty;
}

// The portable conditions are tried first. The raw number is compared with Win32 codes only in the
// system category, since the same number means something else in another category.
bool retryable(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::directory_not_empty) {
    return true;
  }
  return error.category() == std::system_category() &&
         retryable(static_cast<platform::Win32Error>(error.value()));
}

}  // namespace

common::Status move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               const WorkerDeps& deps) {
  // The limit is tested after a failure, so move_retries of 3 allows four renames with three
  // sleeps between them, and 0 still allows one. An error that is not retryable ends the loop at
  // once.
  for (unsigned attempt = 0;; ++attempt) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return {};
    if (!retryable(error) || attempt == deps.limits.move_retries) {
      return common::make_error(kStorageUnavailable, error.message());
    }
    deps.sleep(deps.limits.poll_interval);
  }
}

// Counts attempts as move_with_retry does, but fails with kUpdateFailed and the decimal Win32
// number as its detail, such as "145".
common::Status remove_tree_with_retry(const std::filesystem::path& folder, const WorkerDeps& deps) {
  for (unsigned attempt = 0;; ++attempt) {
    const platform::Win32Error error = platform::remove_folder_tree(folder);
    if (error == platform::kErrorSuccess) return {};
    if (!retryable(error) || attempt == deps.limits.move_retries) {
      return common::make_error(kUpdateFailed, std::to_string(error));
    }
    deps.sleep(deps.limits.poll_interval);
  }
}

// Returns nothing: when the attempts run out the caller continues just as if the files were free,
// so a later step has to cope with a file still held.
void wait_for_program_files(const std::filesystem::path& install, const WorkerDeps& deps) {
  const auto free = [&](std::string_view name) {
    // A missing program or folder counts as free, because nothing can be holding it.
    const platform::Win32Error error = deps.check_exclusive_write_open(install / name);
    return error == platform::kErrorSuccess || error == platform::kErrorFileNotFound ||
           error == platform::kErrorPathNotFound;
  };
  for (unsigned attempt = 1; attempt <= deps.limits.program_file_attempts; ++attempt) {
    if (free(kServiceProgram) && free(kEngineProgram)) return;
    // No sleep follows the last look: 3 attempts mean three looks and two sleeps.
    if (attempt < deps.limits.program_file_attempts) deps.sleep(deps.limits.poll_interval);
  }
}

// The worker file serves as the reference for the previous version: the folder passes only if its
// service program has the same SHA-256.
common::Status check_previous_version(const std::filesystem::path& folder,
                                      const std::filesystem::path& update) {
  if (auto checked = platform::verify_protected_path(folder); !checked) {
    return common::make_error(kPermissionDenied, "installation folder not protected");
  }
  const auto installed = file_sha256(folder / kServiceProgram);
  if (!installed) return installed.error();
  const auto worker = file_sha256(update / kWorkerFile);
  if (!worker) return worker.error();
  if (*installed != *worker) return common::make_error(kUpdateInvalid, "other installation");
  return {};
}

// Looks at least once, even with a zero limit, and takes kTimedOut as "not yet". The sleep must
// move deps.clock forward, or the limit is never reached.
platform::WaitResult wait_polled(const std::function<platform::WaitResult()>& look,
                                 std::chrono::milliseconds limit, const WorkerDeps& deps) {
  const auto start = deps.clock->monotonic_now();
  for (;;) {
    const platform::WaitResult seen = look();
    if (seen.outcome != platform::WaitOutcome::kTimedOut) return seen;
    const auto elapsed = deps.clock->monotonic_now() - start;
    if (elapsed >= limit) return seen;
    // The last sleep is cut to the time left: with a 1000 ms limit and a 300 ms interval it sleeps
    // 300, 300, 300 and 100, then looks once more.
    deps.sleep(std::min(deps.limits.poll_interval,
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed)));
  }
}

}  // namespace ovrim::updater
