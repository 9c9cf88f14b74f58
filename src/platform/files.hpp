#pragma once
// Atomic replacement of a file: readers see either the old or the new content, never a torn one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::platform {

// Writes `bytes` to a new temporary file beside `target`, flushes it to disk and renames it over
// `target` (replacing it, write-through). On any failure the temporary file is deleted and the
// result is "storageUnavailable"; when the failure comes before or at the rename, the target keeps
// its old content (or stays absent). A failure to make the completed rename durable is reported
// too, although the new content is then already in place. A reader holding `target` open for a
// moment does not make the replacement fail (on Windows the rename is retried briefly).
common::Status write_atomic(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes);

// Renames `from` to `to` in the same folder, replacing a file there, write-through (on Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH; on Linux rename and a
// flush of the folder; retried briefly on Windows while `to` is open). Failure:
// "storageUnavailable".
common::Status move_file_replacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// The temporary file `write_atomic` uses for `target`: in the target's folder, named "." followed
// by 43 characters (32 random bytes in URL-safe Base64 without padding) and ".tmp". A fresh
// random name per call keeps concurrent replacements of one target apart.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Whether `name` has the form of those temporary files. One left behind by a writer that was
// killed is never renamed into place; its owner deletes it at its next start.
bool is_temporary_name(std::string_view name);

}  // namespace ovrim::platform
