#pragma once
// The last step of a diagnostics export: the derived members, the size budget, the timeline, the
// manifest, the report, the summary text, and the archive written over the destination only once
// it is complete.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

inline constexpr std::string_view kAppVersion = "0.4.5";
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kArchitecture = "x86_64";
inline constexpr std::uint64_t kMaxBytesPerComponent = 2097152;
inline constexpr std::uint64_t kMaxBytesTotal = 10485760;
inline constexpr std::uint64_t kManifestReserve = 131072;
inline constexpr std::uint64_t kRankedBudget = kMaxBytesTotal - kManifestReserve;  // 10354688
inline constexpr std::uint64_t kWindowHours = 72;
inline constexpr std::uint64_t kManifestSchemaVersion = 2;
inline constexpr std::string_view kStatusScope =
    "last app observation; not an active connectivity test";

// Priority of a member under the total budget, 0 (kept first) to 7 (every unlisted name).
int entry_rank(std::string_view name);

// Keeps `entry` when it fits in `remaining` (and takes its size from it); otherwise stores the
// budget mark under the member's stem in `collection` and returns false.
bool fits_budget(std::uint64_t& remaining, common::json::Value& collection,
                 const ExportEntry& entry);

// "client.jsonl" -> "client", "dns.json" -> "dns".
std::string member_stem(std::string_view name);

// The timeline of the kept JSONL members (all but "incidents.jsonl"), newest records kept within
// min(remaining, 2097152) bytes, oldest first, lines joined by "\n".
std::string build_timeline(const std::vector<ExportEntry>& entries, std::uint64_t remaining);

// True when some collection record reports anything but a complete or an absent source.
bool collection_is_partial(const common::json::Value& collection);

// Builds every member, writes the archive to a temporary file beside `destination` and renames it
// over the destination. Returns {"status": "saved"|"partial"}. On failure the destination keeps
// its old content (or stays absent): "tooLarge" when the members exceed the total bound,
// "invalidMessage" for a duplicate member name, "storageUnavailable" when writing fails.
common::Result<common::json::Value> write_bundle(ExportInput input,
                                                 const std::filesystem::path& destination);

}  // namespace ovrim::diagnostics
