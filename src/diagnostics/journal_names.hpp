#pragma once
// Where the desktop journals lie and how their files are named: a prefix ("vpnlog-", "run-",
// "incident-"), the 13-digit Unix time in milliseconds at which the file was begun, "-", a
// hyphenated UUID (a run file begun by rotation adds "-" and a second UUID) and ".jsonl". Because
// the time has a fixed width, byte order of names is time order within one prefix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace ovrim::diagnostics {

inline constexpr std::string_view kHostJournalPrefix = "vpnlog-";
inline constexpr std::string_view kRunFilePrefix = "run-";
inline constexpr std::string_view kIncidentFilePrefix = "incident-";

// The desktop log folder: "OvrimVPN" then "logs" in the user's local application data folder,
// or nothing when the system cannot name that folder. Nothing is created or tested.
std::optional<std::filesystem::path> logs_dir();
// "runtime" below the log folder, and "incidents" below that.
std::filesystem::path runtime_dir(const std::filesystem::path& logs);
std::filesystem::path incidents_dir(const std::filesystem::path& runtime);

bool is_journal_file_name(std::string_view name);

// The start time carried by a journal file name; nothing for any other name.
std::optional<std::uint64_t> journal_file_time(std::string_view name);

// Names of new files. Times before 2001 are padded with zeros, so every name made here is one the
// readers and the pruning recognise.
std::string run_file_name(std::uint64_t begun_ms, const common::Uuid& run);
std::string rotated_run_file_name(std::uint64_t begun_ms, const common::Uuid& run,
                                  const common::Uuid& file);
std::string incident_file_name(std::uint64_t begun_ms, const common::Uuid& file);

}  // namespace ovrim::diagnostics
