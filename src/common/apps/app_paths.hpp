#pragma once
// Which application paths may be named for per-application routing, and their one canonical
// form. Only local absolute paths on a drive letter are supported; the Windows folder of any drive
// and Microsoft's own application packages are refused. Pure text rules: no file-system access.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::app_paths {

inline constexpr std::string_view kUnsupportedAppPath = "unsupportedAppPath";
inline constexpr std::string_view kSystemAppNotAllowed = "systemAppNotAllowed";

// Bytes of a path after trimming.
inline constexpr std::size_t kMaxAppPathBytes = 1024;
// Entries of one application list.
inline constexpr std::size_t kMaxAppPaths = 64;

// The canonical form of a path as a user or a file picker gives it: trimmed, backslashes only,
// no extended-length prefix, an upper-case drive letter, no trailing backslash. Refusals:
// "unsupportedAppPath" (not a local drive path, malformed) or "systemAppNotAllowed".
common::Result<std::string> normalize_app_path(std::string_view text);

// True when the list has at most 64 entries, each already canonical, and no two entries are
// equal after Unicode lower-casing.
bool check_app_path_list(const std::vector<std::string>& paths);

}  // namespace ovrim::app_paths
