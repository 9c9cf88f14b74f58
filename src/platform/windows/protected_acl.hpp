#pragma once
// The owner and access-list rule behind `verify_protected_path`, as a function over security
// data, so it can be checked on hand-built descriptors.

#include <windows.h>

namespace ovrim::platform {

// The security descriptor given to folders made by `create_protected_directory`: owner and group
// Administrators, a DACL protected from inheritance that grants full access, inherited by
// subfolders and files, to LocalSystem and Administrators only.
inline constexpr wchar_t kProtectedFolderSddl[] = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The rights that can change an object: GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER, WRITE_DAC,
// DELETE, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA, FILE_APPEND_DATA and FILE_WRITE_DATA.
inline constexpr DWORD kWriteCapableRights = 0x500D0116;

// True when the owner is SYSTEM or Administrators and every access-allowed entry of the DACL that
// grants a write-capable right names one of those two. Inherit-only and access-denied entries are
// skipped; any other entry type, a missing DACL or an invalid owner fails.
bool owner_and_dacl_are_protected(PSID owner, PACL dacl);

// The same test on a whole security descriptor (its owner and DACL).
bool security_descriptor_is_protected(PSECURITY_DESCRIPTOR descriptor);

}  // namespace ovrim::platform
