/*
 * Maps a KnownFolder value to its shell id and asks the shell for that folder's path, for the user
 * the process runs as.
 */
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/known_folders.hpp"

namespace ovrim::platform {

namespace {

const KNOWNFOLDERID& folder_id(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProgramData:
      return FOLDERID_ProgramData;
    case KnownFolder::kProgramFiles:
      return FOLDERID_ProgramFiles;  // 64-bit in a 64-bit process
    case KnownFolder::kLocalAppData:
      return FOLDERID_LocalAppData;
    case KnownFolder::kRoamingAppData:
      return FOLDERID_RoamingAppData;
    case KnownFolder::kProfile:
      return FOLDERID_Profile;
  }
  // Reached only by a value outside the enumerators above, such as a cast integer.
  return FOLDERID_ProgramData;
}

}  // namespace

common::Result<std::filesystem::path> known_folder_path(KnownFolder folder) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(folder_id(folder), KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    // The shell's buffer must be freed even when the call fails; CoTaskMemFree accepts null.
    CoTaskMemFree(raw);
    return common::make_error(
        "storageUnavailable",
        "SHGetKnownFolderPath failed, hresult " + std::to_string(static_cast<unsigned long>(hr)));
  }
  std::filesystem::path path(raw);
  // path holds its own copy by now.
  CoTaskMemFree(raw);
  return path;
}

}  // namespace ovrim::platform
