#pragma once
// The desktop data folder ("OvrimVPN" in the user's local application data folder, private to
// the user) and the primitives every stored file of the desktop host goes through: atomic
// replacement, bounded reads that never follow a link, quarantine of damaged files to their
// "-recovery" name, removal, and encryption for the current user.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::host {

// Every file of the host is read whole and is at most this long.
inline constexpr std::uint64_t kMaxDataFileBytes = 262144;

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kPreferencesRecoveryFile = "preferences-recovery.json";
inline constexpr std::string_view kCredentialsFile = "credentials.bin";
inline constexpr std::string_view kCredentialsRecoveryFile = "credentials-recovery.bin";
inline constexpr std::string_view kRestoreInternetFile = "restore-internet.json";
inline constexpr std::string_view kStagedUpdateFile = "staged-update.json";

// The error word of a file that cannot be read or written.
inline constexpr std::string_view kStorageUnavailable = "storageUnavailable";

// The description recorded in the protected credentials blob.
inline constexpr std::string_view kProtectionDescription = "OvrimVPN credentials";

enum class ReadKind {
  kBytes,       // the content (decrypted when asked)
  kMissing,     // no file of that name
  kUnreadable,  // recorded size above kMaxDataFileBytes, or decryption failed
  kFailed,      // no data folder, not a plain file, or a read error: see `code`
};

struct ReadOutcome {
  ReadKind kind = ReadKind::kFailed;
  common::SecretBytes bytes;  // for kBytes
  std::string code;           // for kFailed
};

class DataFolder {
 public:
  // Names the folder to resolve: "OvrimVPN" in the local application data folder, or a test's.
  using Locator = std::function<common::Result<std::filesystem::path>()>;

  explicit DataFolder(Locator locate);
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  // The folder's path, created private to the user on first success and remembered for the life
  // of this object; a failure is tried again on the next call. Failures: "storageUnavailable",
  // "invalidConfiguration", "permissionDenied".
  common::Result<std::filesystem::path> dir();

  // Reads one named file of the folder, decrypting it for the current user when asked. The
  // encrypted bytes are wiped whatever the outcome.
  ReadOutcome read(std::string_view name, bool decrypt);

  // Moves a damaged file aside to `recovery_name`, replacing an older recovery file. Best effort:
  // nothing happens when the folder is unavailable, the file cannot be examined or is not a plain
  // file, or the recovery name is taken by a folder or a link.
  void quarantine(std::string_view name, std::string_view recovery_name);

  // Deletes one named file; an absent file counts as deleted. Failures: the folder's code word, or
  // "storageUnavailable".
  common::Status remove(std::string_view name);

  // Replaces one named file atomically. Failures: the folder's code word, or
  // "storageUnavailable" (the old file then stays).
  common::Status replace(std::string_view name, std::span<const std::uint8_t> bytes);

 private:
  Locator locate_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

// The process's desktop data folder.
DataFolder& desktop_data_folder();

// Encrypts (protect) or decrypts bytes for the current Windows user. Input longer than
// kMaxDataFileBytes is refused without calling the system. Failure: "storageUnavailable".
common::Result<common::SecretBytes> dpapi_transform(std::span<const std::uint8_t> bytes,
                                                    bool protect);

}  // namespace ovrim::host
