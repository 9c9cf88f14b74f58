#pragma once
// Folders and files that only the system and administrators may change.
//
// The service keeps what it trusts (its data folder, its journal, the routing rules, the programs
// it starts) where no ordinary user can write. On Windows "protected" means: owned by SYSTEM or
// Administrators, and every access-allowed entry that grants a right able to change the object
// names SYSTEM or Administrators. The Linux build maps this to: owned by uid 0 (the account the
// service runs as), no write permission for group or others, and not a symbolic link.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

// Creates the last component of `path` with the protected security (mode 0700 on Linux), or
// accepts a folder that already exists there without changing its security. Either way the path
// must then be a directory that is not a link and that passes `verify_protected_path`.
// Failures: "storageUnavailable" when the folder can be neither created nor found or its
// attributes cannot be read; "permissionDenied" in every other case.
common::Status create_protected_directory(const std::filesystem::path& path);

// Succeeds when the object at `path` itself (a final link is not followed) is protected as
// described above; anything else, a missing object included, gives "permissionDenied".
common::Status verify_protected_path(const std::filesystem::path& path);

}  // namespace ovrim::platform
