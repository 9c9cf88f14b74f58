/*
 * Creates folders under a fixed owner and access list, and checks that a path carries a protected
 * one. Creation accepts a folder that already exists and leaves its descriptor alone, so
 * verification follows in both cases. Verification opens the path once and takes the attributes,
 * owner and DACL from that one handle, so they all describe the same object even if the path is
 * renamed meanwhile.
 */
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/error_codes.hpp"
#include "platform/protected_dir.hpp"
#include "platform/windows/protected_acl.hpp"
#include "platform/windows/sddl_directory.hpp"
#include "platform/windows/win32_failure.hpp"

namespace ovrim::platform {

namespace {

using windows_impl::win32_error;

// Owner and DACL of an open handle, checked; the descriptor is released on every path.
common::Status check_handle_security(HANDLE handle) {
  // Both point into the descriptor's memory, so they are not freed themselves and must not be used
  // after LocalFree.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return win32_error(kPermissionDenied, "GetSecurityInfo", rc);
  const bool ok = owner_and_dacl_are_protected(owner, dacl);
  LocalFree(descriptor);
  if (!ok) return common::make_error(kPermissionDenied, "owner or access list not protected");
  return {};
}

}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS is required to open a folder. Plain files can pass too, since nothing
// here asks for a directory.
common::Status verify_protected_path(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its target.
  HANDLE handle =
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return win32_error(kPermissionDenied, "CreateFileW", GetLastError());
  }
  common::Status status;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    status = win32_error(kPermissionDenied, "GetFileInformationByHandle", GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    status = common::make_error(kPermissionDenied, "a reparse point");
  } else {
    // Reached only for an object that is not a reparse point, so the descriptor read is that of
    // the path's own object.
    status = check_handle_security(handle);
  }
  CloseHandle(handle);
  return status;
}

common::Status create_protected_directory(const std::filesystem::path& path) {
  if (auto status = windows_impl::create_directory_with_sddl(path, kProtectedFolderSddl); !status) {
    return status;
  }
  // A folder that was already there with, say, Users as owner gets through the step above and is
  // refused here.
  if (auto status = verify_protected_path(path); !status.ok()) {
    return common::make_error(kPermissionDenied, status.error().detail);
  }
  return {};
}

}  // namespace ovrim::platform
