#pragma once
// The file the running process was started from.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

// The full path of the running executable; "permissionDenied" when the system cannot name it.
common::Result<std::filesystem::path> running_executable_path();

}  // namespace ovrim::platform
