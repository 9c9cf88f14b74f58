#pragma once
// The run journal's folders: the checks that keep it from writing through a link, the pruning
// that keeps them small, and the look at the previous run's last line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/uuid.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxRunFiles = 64;
inline constexpr std::size_t kMaxIncidentFiles = 5;
inline constexpr std::uint64_t kMaxPrunedFolderBytes = 5'242'880;
inline constexpr std::uint64_t kRunFileRetentionMs = 604'800'000;  // 7 days
inline constexpr std::size_t kMaxPruneCandidates = 256;
inline constexpr std::uint64_t kMaxPreviousRunFileBytes = 1'048'576;
inline constexpr std::size_t kPreviousRunTailBytes = 8192;

// True when the folder or any ancestor that exists is a link (or, on Windows, any reparse point),
// or cannot be examined.
bool existing_chain_has_link(const std::filesystem::path& folder);

// True when the folder and every ancestor up to the root exist, are directories and not links.
bool is_plain_directory_chain(const std::filesystem::path& folder);

// Deletes surplus run and incident files of one folder: the newest `maximum` files within
// kMaxPrunedFolderBytes and kRunFileRetentionMs (by the time in their names) stay. `keep` is
// never deleted and counts first. Host journal files, folders and links are never deleted.
void prune_run_files(const std::filesystem::path& folder, std::size_t maximum,
                     const std::optional<std::string>& keep, std::uint64_t now_ms);

// The run identifier of the previous run when its newest run file in `runtime` does not end with
// "processStopped"; nothing when it ended cleanly or its last line cannot tell.
std::optional<common::Uuid> previous_run_without_clean_end(const std::filesystem::path& runtime);

}  // namespace ovrim::diagnostics
