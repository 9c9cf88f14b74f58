#pragma once
// Creating a folder with a security descriptor given as SDDL text.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform::windows_impl {

// Creates the last component of `path` with the descriptor `sddl`, or accepts anything already
// there; then the path must be a plain directory (not a link or junction). Failures:
// "permissionDenied" when the text does not convert or the path is not a plain directory,
// "storageUnavailable" when the folder can be neither created nor examined.
common::Status create_directory_with_sddl(const std::filesystem::path& path, const wchar_t* sddl);

}  // namespace ovrim::platform::windows_impl
