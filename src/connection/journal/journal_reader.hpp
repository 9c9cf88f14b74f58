#pragma once
// Reading the journal back: every line is validated again and rebuilt from allowlisted fields
// only, so nothing a line holds beyond them leaves the service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connection/journal/journal_snapshot.hpp"

namespace ovrim::connection::journal {

inline constexpr std::size_t kReaderMaxFiles = 64;
inline constexpr std::uint64_t kReaderMaxFileBytes = 1'048'576;
inline constexpr std::size_t kReaderMaxLineBytes = 4095;  // without the line feed
// Excerpts of at most this budget leave "tunnelDiagnostic" records out.
inline constexpr std::size_t kSmallExcerptBudget = 24'000;

// How a journal line fares when read back.
struct NormalisedLine {
  enum class Verdict { kKept, kSkipped, kRejected };
  Verdict verdict = Verdict::kRejected;
  std::string record;  // the flat normalised record (compact JSON) when kept
};

// Validates one line (without its line feed) and builds its normalised record. Lines outside the
// window ending at `now_ms`, and "tunnelDiagnostic" lines when `budget` is small, are skipped;
// lines that are not JSON or lack a valid schema version, time or event are rejected.
NormalisedLine normalise_journal_line(std::string_view line, std::uint64_t now_ms,
                                      std::uint64_t window_ms, std::size_t budget);

// The newest records of the journal files in `folder` that lie in the window ending at `now_ms`,
// at most `budget` bytes. Never fails: an unreadable folder gives `available` false.
JournalSnapshot read_journal_snapshot(const std::filesystem::path& folder, std::uint64_t now_ms,
                                      std::uint64_t window_ms, std::size_t budget);

}  // namespace ovrim::connection::journal
