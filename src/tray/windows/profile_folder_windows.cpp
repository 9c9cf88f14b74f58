/*
 * Asks the Windows shell for the current user's profile directory and returns it as a path, or
 * storageUnavailable when there is none.
 */
#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "tray/cleanup_mode.hpp"

namespace ovrim::tray {

common::Result<std::filesystem::path> profile_folder() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    // The buffer is the caller's to free even after a failure; freeing null does nothing.
    CoTaskMemFree(raw);
    return common::make_error("storageUnavailable", "no profile folder");
  }
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

}  // namespace ovrim::tray
