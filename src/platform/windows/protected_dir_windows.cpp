#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/protected_dir.hpp"
#include "platform/windows/protected_acl.hpp"

namespace ovrim::platform {

namespace {

constexpr std::string_view kPermissionDenied = "permissionDenied";
constexpr std::string_view kStorageUnavailable = "storageUnavailable";

common::Error win32_error(std::string_view code, std::string_view step, DWORD error) {
  return common::make_error(code, std::string(step) + " failed, error " + std::to_string(error));
}

// Owner and DACL of an open handle, checked; the descriptor is released on every path.
common::Status check_handle_security(HANDLE handle) {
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
    status = check_handle_security(handle);
  }
  CloseHandle(handle);
  return status;
}

common::Status create_protected_directory(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return win32_error(kPermissionDenied, "ConvertStringSecurityDescriptor", GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const BOOL created = CreateDirectoryW(path.c_str(), &attributes);
  const DWORD create_error = created ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (!created && create_error != ERROR_ALREADY_EXISTS) {
    return win32_error(kStorageUnavailable, "CreateDirectoryW", create_error);
  }
  // GetFileAttributesW reports a link or junction itself, not its target.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return win32_error(kStorageUnavailable, "GetFileAttributesW", GetLastError());
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return common::make_error(kPermissionDenied, "not a plain directory");
  }
  if (auto status = verify_protected_path(path); !status.ok()) {
    return common::make_error(kPermissionDenied, status.error().detail);
  }
  return {};
}

}  // namespace ovrim::platform
