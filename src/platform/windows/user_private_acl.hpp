#pragma once
// The rule an existing user-private folder must pass, as a function over security data, so it can
// be checked on hand-built descriptors.

#include <windows.h>

#include <string>

namespace ovrim::platform::windows_impl {

// The descriptor given to a new user-private folder for the user with this SID text.
std::wstring user_private_folder_sddl(const std::wstring& user_sid);

// True when `owner` is SYSTEM, Administrators or `user`, and every access-allowed entry of the
// DACL that grants anything names one of those three. Inherit-only and access-denied entries are
// skipped; any other entry type, a missing (null) DACL or an invalid owner fails.
bool user_private_security_is_acceptable(PSID owner, PACL dacl, PSID user);

}  // namespace ovrim::platform::windows_impl
