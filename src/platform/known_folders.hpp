#pragma once
// The system's well-known folders.
//
// On Windows they come from the shell. The Linux build lays the same tree out below one folder
// named by the environment variable OVRIM_ROOT:
//   program data       $OVRIM_ROOT/ProgramData
//   program files      $OVRIM_ROOT/Program Files
//   local app data     $OVRIM_ROOT/Users/<user>/AppData/Local
//   roaming app data   $OVRIM_ROOT/Users/<user>/AppData/Roaming
//   profile            $OVRIM_ROOT/Users/<user>
// where <user> is the login name of the calling process's user, or "uid<N>" when it has none.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

enum class KnownFolder {
  kProgramData,     // machine-wide application data
  kProgramFiles,    // the 64-bit program files folder
  kLocalAppData,    // the calling user's local (non-roaming) application data
  kRoamingAppData,  // the calling user's roaming application data
  kProfile,         // the calling user's profile folder
};

// The folder's path, or "storageUnavailable" when the system cannot name it (on Linux: when
// OVRIM_ROOT is unset or empty). Nothing is created.
common::Result<std::filesystem::path> known_folder_path(KnownFolder folder);

}  // namespace ovrim::platform
