/*
 * Finds the full path of the current process's image, or returns a permissionDenied error.
 */
#include <windows.h>

#include <string>

#include "platform/running_executable.hpp"

namespace ovrim::platform {

common::Result<std::filesystem::path> running_executable_path() {
  std::wstring buffer(32768, L'\0');
  // Passed in as the capacity and returned as the length without the terminator, hence the resize
  // below.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer.data(), &size) || size == 0 ||
      size >= buffer.size()) {
    return common::make_error("permissionDenied", "running executable unreadable, error " +
                                                      std::to_string(GetLastError()));
  }
  buffer.resize(size);
  return std::filesystem::path(buffer);
}

}  // namespace ovrim::platform
