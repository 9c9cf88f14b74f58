#pragma once
// A folder private to the current user: only the user and the system may open it.
//
// Windows: created with the security descriptor
//   "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<user SID>)"
// (the user SID read from the process token), so files inside inherit the two entries. An existing
// folder is accepted only when its owner is SYSTEM, Administrators or the current user and every
// access-allowed entry of its access list names one of those three; a folder that admits anyone
// else is refused, not repaired, because files may already have been read or planted there.
//
// Linux stand-in: mkdir with mode 0700; an existing folder must be owned by the current uid (or
// uid 0) and carry no permission for group or others.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

// Creates the last component of `path` (the parent must exist) private to the current user, or
// accepts an existing private folder. Failures:
//   "storageUnavailable"   the user's identity cannot be read; the folder can be neither created
//                          nor examined
//   "invalidConfiguration" the user's SID text is 192 UTF-16 units or longer, or not valid text
//   "permissionDenied"     no valid user SID or descriptor; the path is a file, a link or a
//                          junction; the folder admits others
common::Status create_user_private_directory(const std::filesystem::path& path);

}  // namespace ovrim::platform
