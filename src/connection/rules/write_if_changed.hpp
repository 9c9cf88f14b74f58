#pragma once
// Rewrites a trusted file only when its content changes, so a watcher of the file (the routing
// core reloads its rule sets on every change) sees nothing when nothing changed.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::connection {

// Leaves the file alone when it exists, passes `verify_protected_path`, and already holds exactly
// `bytes`. Otherwise replaces it atomically; a file that failed the protection check is so
// replaced by a new one that takes the folder's protection. Failure: "storageUnavailable".
common::Status write_if_changed(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ovrim::connection
