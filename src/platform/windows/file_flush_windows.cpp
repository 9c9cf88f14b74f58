#include <windows.h>

#include <string>

#include "platform/file_flush.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform {

common::Status flush_file_to_disk(const std::filesystem::path& path) {
  // Write access is what FlushFileBuffers asks of the handle; sharing everything lets the open
  // succeed beside the journal's own appending handle.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return common::make_error(missing ? kNotFound : "storageUnavailable",
                              "CreateFileW failed, error " + std::to_string(error));
  }
  const bool ok = FlushFileBuffers(h) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    return common::make_error("storageUnavailable",
                              "FlushFileBuffers failed, error " + std::to_string(error));
  }
  return {};
}

}  // namespace ovrim::platform
