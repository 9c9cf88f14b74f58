#pragma once
// The product's two machine-wide folders: the installation folder and the service data folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::platform {

inline constexpr std::string_view kProductFolderName = "OvrimVPN";
// The longest known-folder text accepted, in UTF-16 units before its terminating NUL.
inline constexpr std::size_t kMaxKnownFolderUnits = 32767;

// "OvrimVPN" in the 64-bit program files folder. "storageUnavailable" when the system cannot name
// that folder; "invalidConfiguration" when its text is longer than kMaxKnownFolderUnits UTF-16
// units or not valid Unicode.
common::Result<std::filesystem::path> install_dir();

// "OvrimVPN" in the machine's program data folder, with the same failures. Nothing is created.
common::Result<std::filesystem::path> service_data_dir();

// "OvrimVPN" in the calling user's local application data folder, with the same failures.
// Nothing is created.
common::Result<std::filesystem::path> user_data_dir_path();

// The calling user's profile folder, with the same failures.
common::Result<std::filesystem::path> profile_folder();

// The path as UTF-8 text for messages and comparisons; invalid parts become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace ovrim::platform
