#pragma once
// The list of applications whose flows bypass the tunnel, read from "apps.json": drive-letter
// paths of ".exe" files or of folders, compared in lower case with backslashes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::routing_core {

inline constexpr std::size_t kMaxAppEntries = 64;
inline constexpr std::size_t kMaxAppEntryBytes = 1024;
inline constexpr std::size_t kMaxAppListFileBytes = 131072;

struct AppList {
  std::string digest;                // SHA-256 of the file bytes, lower-case hex; empty: no file
  std::vector<std::string> entries;  // normalised, distinct, in order of first appearance
};

// The list in the file's text; "invalidConfiguration" for text that is not the expected JSON
// shape, an invalid entry, more than 64 entries or more than 131072 bytes.
common::Result<AppList> parse_app_list(std::string_view bytes);
// Reads the whole file and parses it; an unreadable or too large file is an error.
common::Result<AppList> read_app_list(const std::filesystem::path& path);

// The normal form of one raw entry, or nothing when it is invalid.
std::optional<std::string> app_entry(std::string_view raw);

// Backslashes for slashes, each code point lower-cased; nothing for malformed UTF-8.
std::optional<std::string> normalise_app_path(std::string_view path);

// An ".exe" entry matches only the identical path; any other entry is a folder and matches the
// paths below it.
bool app_path_matches(std::string_view entry, std::string_view image_path);

}  // namespace ovrim::routing_core
