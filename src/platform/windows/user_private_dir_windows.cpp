/*
 * Creates a folder that only SYSTEM and the current user may enter, or accepts an existing one
 * whose security passes the same rule. The user's SID comes from the process token and is used
 * twice: as text in the descriptor for a new folder, and in binary form when the result is
 * checked. That check runs after every successful creation step, so it also covers a folder that
 * was there before.
 */
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "platform/error_codes.hpp"
#include "platform/pipe_caller.hpp"
#include "platform/user_private_dir.hpp"
#include "platform/windows/process_token.hpp"
#include "platform/windows/sddl_directory.hpp"
#include "platform/windows/user_private_acl.hpp"
#include "platform/windows/win32_failure.hpp"

namespace ovrim::platform {

namespace windows_impl {

// P blocks entries inherited from the parent, OICI hands each entry on to files and subfolders,
// and FA grants full access.
std::wstring user_private_folder_sddl(const std::wstring& user_sid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user_sid + L")";
}

namespace {

bool is_trusted(PSID sid, PSID user) {
  // The comparisons below need a well-formed SID, so a null or invalid one is ruled out first.
  if (sid == nullptr || !IsValidSid(sid)) return false;
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || EqualSid(sid, user);
}

bool entry_is_acceptable(const ACE_HEADER* header, PSID user) {
  // An inherit-only entry affects children and not this folder, so it passes whatever its type.
  if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) return true;
  if (header->AceType == ACCESS_DENIED_ACE_TYPE) return true;
  // Other entry types can have another layout, in which SidStart would not be where the SID
  // begins, so they are refused unread.
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  if (allowed->Mask == 0) return true;
  // The SID is stored inline in the entry, and SidStart is merely its first four bytes.
  return is_trusted(const_cast<DWORD*>(&allowed->SidStart), user);
}

}  // namespace

bool user_private_security_is_acceptable(PSID owner, PACL dacl, PSID user) {
  if (user == nullptr || !IsValidSid(user) || !is_trusted(owner, user)) return false;
  if (dacl == nullptr) return false;  // a null DACL admits everyone
  // A DACL with no entries passes, as it grants access to no one, unlike a null one.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry) || entry == nullptr) return false;
    if (!entry_is_acceptable(static_cast<const ACE_HEADER*>(entry), user)) return false;
  }
  return true;
}

}  // namespace windows_impl

namespace {

using windows_impl::win32_error;

// The process token's user information, in a buffer aligned for TOKEN_USER.
common::Result<std::vector<std::uint64_t>> read_token_user() {
  return windows_impl::read_process_token_user(kStorageUnavailable);
}

// The SID's string form, shorter than kMaxSidTextUnits units and valid UTF-16.
common::Result<std::wstring> sid_string(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return common::make_error(kPermissionDenied, "no SID");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) {
    return win32_error(kPermissionDenied, "ConvertSidToStringSidW", GetLastError());
  }
  // The scan stops at the limit, so a result equal to kMaxSidTextUnits means no terminator was
  // found in range and the text is refused below.
  const std::size_t units = wcsnlen(text, kMaxSidTextUnits);
  std::wstring result(text, units);
  LocalFree(text);
  if (units >= kMaxSidTextUnits || !common::utf16_to_utf8(std::wstring_view(result))) {
    return common::make_error(kInvalidConfiguration, "SID text unusable");
  }
  return result;
}

common::Status check_existing(const std::filesystem::path& path, PSID user) {
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder. FILE_FLAG_OPEN_REPARSE_POINT opens a
  // link itself, so the security examined is that of the link and not of its target.
  HANDLE handle =
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return win32_error(kStorageUnavailable, "CreateFileW", GetLastError());
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(handle);
  if (rc != ERROR_SUCCESS) return win32_error(kStorageUnavailable, "GetSecurityInfo", rc);
  // Owner and DACL point into the descriptor, so the rule must run before LocalFree.
  const bool ok = windows_impl::user_private_security_is_acceptable(owner, dacl, user);
  LocalFree(descriptor);
  if (!ok) return common::make_error(kPermissionDenied, "the folder admits others");
  return {};
}

}  // namespace

common::Status create_user_private_directory(const std::filesystem::path& path) {
  auto token_user = read_token_user();
  if (!token_user) return std::move(token_user).error();
  // This pointer leads into the token_user buffer, which must stay alive and unchanged until
  // check_existing has returned.
  PSID user = reinterpret_cast<const TOKEN_USER*>(token_user->data())->User.Sid;
  auto user_text = sid_string(user);
  if (!user_text) return std::move(user_text).error();
  const std::wstring sddl = windows_impl::user_private_folder_sddl(*user_text);
  if (auto status = windows_impl::create_directory_with_sddl(path, sddl.c_str()); !status) {
    return status;
  }
  return check_existing(path, user);
}

}  // namespace ovrim::platform
