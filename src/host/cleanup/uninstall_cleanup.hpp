#pragma once
// The uninstall clean-up of the user's desktop data, run by the tray app's clean-up mode while the
// user's credentials still exist: the backend hears that this device and this sign-in are gone,
// the launch-at-login entry is removed, and the data folder's own files and folders are deleted.
// Nothing is ever followed through a link: a data folder that is a link is refused, and links
// inside the folders that are removed are removed themselves, never what they point to.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "account/backend_context.hpp"
#include "common/result.hpp"
#include "host/data_folder.hpp"

namespace ovrim::host {

// The clean-up's result codes (the clean-up mode's exit codes).
inline constexpr int kCleanupDone = 0;
inline constexpr int kCleanupLaunchEntryKept = 2;
inline constexpr int kCleanupNoLocalAppData = 3;
inline constexpr int kCleanupNotAPlainFolder = 4;
inline constexpr int kCleanupDeletionFailed = 5;

// The device revocation is abandoned when it has not ended this long after it began.
inline constexpr std::chrono::seconds kCleanupDeviceDeadline{15};

inline constexpr std::string_view kLauncherErrorFile = "launcher-error.txt";

struct CleanupEnvironment {
  // Where "credentials.bin" is read; none: the desktop data folder.
  DataFolder* folder = nullptr;
  account::BackendOptions backend;
  // Removes the launch-at-login entry; one that does not exist counts as removed. None: the
  // user's own entry.
  std::function<common::Status()> remove_launch_at_login;
  // The data folder's path: "OvrimVPN" in the user's local application data folder. None: the
  // system's.
  std::function<common::Result<std::filesystem::path>()> data_folder_path;
  std::chrono::milliseconds device_deadline = kCleanupDeviceDeadline;
};

// Removes the user's launch-at-login entry ("OvrimVPN" under the user's Run key). Failure:
// "storageUnavailable" or the installation folder's word.
common::Status remove_launch_at_login_entry();

// One pass, no retries; blocks until done. Gives one of the codes above.
int cleanup_for_uninstall(CleanupEnvironment environment = {});

}  // namespace ovrim::host
