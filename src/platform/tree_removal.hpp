#pragma once
// Removing a folder with everything in it, without ever following a link: a symbolic link,
// junction or other reparse point inside the tree is removed itself, and what it points to is
// left alone. A link given as the folder itself is removed the same way.

#include <filesystem>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

// Gives kErrorSuccess once the folder is gone, or the error of the first removal that failed
// (what was removed before it stays removed).
Win32Error remove_folder_tree(const std::filesystem::path& folder);

}  // namespace ovrim::platform
