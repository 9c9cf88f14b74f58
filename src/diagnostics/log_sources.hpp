#pragma once
// Reading the newest journal files of one folder into a source object, and turning a source
// object into an archive member with its collection record.
//
// A source object is {"available": bool, "truncated": bool, "jsonl": text}, optionally with
// "legacy" (copied into the collection record).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxJournalNamesListed = 256;
inline constexpr std::size_t kMaxJournalFilesRead = 64;
inline constexpr std::uint64_t kMaxJournalFileBytes = 1'048'576;
inline constexpr std::chrono::seconds kFolderReadBudget{2};
inline constexpr std::uint64_t kFolderWindowMs = 604'800'000;         // 7 days
inline constexpr std::uint64_t kDefaultSourceWindowMs = 259'200'000;  // 72 hours
inline constexpr std::uint64_t kIncidentsWindowMs = 604'800'000;      // 168 hours

// Source names of the desktop journals.
inline constexpr std::string_view kClientSource = "client";
inline constexpr std::string_view kStartupSource = "startup";
inline constexpr std::string_view kIncidentsSource = "incidents";
inline constexpr std::string_view kHelperSource = "helper";

// The newest journal files of `folder`, oldest file first. Never fails: a folder that cannot be
// listed gives {"available": false}. The clock bounds the time spent on files.
common::json::Value read_log_dir(const std::filesystem::path& folder, std::uint64_t now_ms,
                                 const common::Clock& clock = common::SystemClock::instance());

// Re-filters the source's excerpt to the source's window (168 h for "incidents", else 72 h) at
// the export's time, stores its collection record under `source`, and, when the source is
// available, replaces the member "<source>.jsonl" with it.
void collect_log_source(ExportInput& input, std::string_view source,
                        const common::json::Value& value);

}  // namespace ovrim::diagnostics
