#pragma once
// Journal file names and folder listings.
//
// A journal file is named "vpnlog-" + the decimal `timestampMs` of its first record + "-" + a
// random UUID + ".jsonl": 63 characters. Only names of exactly that shape count as journal files;
// anything else in the folder is left alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::connection::journal {

inline constexpr std::size_t kJournalFileNameLength = 63;

struct JournalFile {
  std::string name;
  std::uint64_t timestampMs = 0;  // the name time
  std::uint64_t size = 0;
};

// The name time of a journal file name: 13 characters that read as an unsigned decimal number (a
// leading "+" accepted) at places 8 to 20, "-" at 21, a hyphenated UUID at 22 to 57; "vpnlog-"
// before and ".jsonl" after. Empty for any other name.
std::optional<std::uint64_t> parse_journal_file_name(std::string_view name);

// The name of a new journal file. Times before 2001 are padded with zeros to 13 digits, so every
// file the writer makes is one it will later recognise, list and prune.
std::string journal_file_name(std::uint64_t timestamp_ms, const common::Uuid& id);

// The journal files of `folder`, by name time and then name. Names that are not journal-file
// names, directories and links are skipped. An unreadable folder, or a journal file whose
// attributes cannot be read, fails the listing.
common::Result<std::vector<JournalFile>> list_journal_files(const std::filesystem::path& folder);

// Each path from `start` up to the root must be a directory that is not a link. An attribute read
// failure is returned as it is; a file or a link gives "permissionDenied".
common::Status check_plain_directories(const std::filesystem::path& start);

}  // namespace ovrim::connection::journal
