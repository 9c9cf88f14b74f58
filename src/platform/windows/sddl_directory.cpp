/*
 * Makes a folder that carries its descriptor from the moment it exists, then checks that the path
 * is a plain directory. A folder already there keeps its own descriptor, so a caller that depends
 * on the access list must check it separately.
 */
#include "platform/windows/sddl_directory.hpp"

#include <windows.h>
// windows.h first
#include <sddl.h>

#include <string>

#include "platform/windows/win32_failure.hpp"

namespace ovrim::platform::windows_impl {

common::Status create_directory_with_sddl(const std::filesystem::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return win32_error("permissionDenied", "ConvertStringSecurityDescriptor", GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const BOOL created = CreateDirectoryW(path.c_str(), &attributes);
  // Saved at once, because LocalFree may replace the thread's last error.
  const DWORD create_error = created ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  // ERROR_ALREADY_EXISTS is also what a file of that name produces, so it only leads on to the
  // attribute check.
  if (!created && create_error != ERROR_ALREADY_EXISTS) {
    return win32_error("storageUnavailable", "CreateDirectoryW", create_error);
  }
  // GetFileAttributesW reports a link or junction itself, not its target.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return win32_error("storageUnavailable", "GetFileAttributesW", GetLastError());
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return common::make_error("permissionDenied", "not a plain directory");
  }
  return {};
}

}  // namespace ovrim::platform::windows_impl
