/*
 * Deletes a folder with everything in it, depth first, and returns the first error that stops it.
 * The entry point reads the attributes of the top folder; below it, remove_entry calls itself with
 * the attributes that the directory listing supplies. Links are deleted without being followed, so
 * their targets keep their contents.
 */
#include <windows.h>
// windows.h first
#include <string>

#include "platform/tree_removal.hpp"

namespace ovrim::platform {

namespace {

Win32Error remove_plain_file(const std::wstring& path, DWORD attributes) {
  // DeleteFileW refuses read-only files, so the flag is cleared first; if that fails, the deletion
  // reports the error.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  return DeleteFileW(path.c_str()) ? kErrorSuccess : GetLastError();
}

// A reparse point (junction, symbolic link, mount point) is removed itself; only a plain folder
// is entered.
Win32Error remove_entry(const std::wstring& path, DWORD attributes) {
  const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (is_folder) return RemoveDirectoryW(path.c_str()) ? kErrorSuccess : GetLastError();
    return remove_plain_file(path, attributes);
  }
  if (!is_folder) return remove_plain_file(path, attributes);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return GetLastError();
  Win32Error error = kErrorSuccess;
  do {
    const std::wstring name = data.cFileName;
    // In a do-while loop, continue still evaluates the condition, so the search moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    error = remove_entry(path + L"\\" + name, data.dwFileAttributes);
    // An entry that vanished after being listed is already gone, which counts as success.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) error = kErrorSuccess;
  } while (error == kErrorSuccess && FindNextFileW(find, &data));
  // The search handle must be closed before the folder is removed, since an open handle would keep
  // it in place.
  FindClose(find);
  if (error != kErrorSuccess) return error;
  return RemoveDirectoryW(path.c_str()) ? kErrorSuccess : GetLastError();
}

}  // namespace

Win32Error remove_folder_tree(const std::filesystem::path& folder) {
  const std::wstring path = folder.native();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return remove_entry(path, attributes);
}

}  // namespace ovrim::platform
