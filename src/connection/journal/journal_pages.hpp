#pragma once
// The excerpts the service answers "diagnostics" and "diagnosticsPage" with.
//
// "diagnostics" gets the last 24 hours of the journal, at most 24,000 bytes. "diagnosticsPage"
// gets slices of at most 8000 bytes of a larger excerpt (72 hours, at most 2 MiB) that the process
// keeps for 20 s under a random token: a client asks first with no token and offset 0, then with
// the returned token and `nextOffset` until no `nextOffset` comes back. Both run as blocking work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "connection/journal/journal_snapshot.hpp"

namespace ovrim::connection::journal {

inline constexpr std::uint64_t kSnapshotWindowMs = 86'400'000;  // 24 hours
inline constexpr std::size_t kSnapshotBudget = 24'000;
inline constexpr std::uint64_t kPagedWindowMs = 259'200'000;  // 72 hours
inline constexpr std::size_t kPagedBudget = 2'097'152;
inline constexpr std::uint64_t kMaxPageOffset = 2'097'152;
inline constexpr std::size_t kPageBytes = 8000;
inline constexpr std::chrono::seconds kPagedExcerptLifetime{20};

// The answer to "diagnostics", read from the "logs" folder of the service data folder.
JournalSnapshot serve_journal_snapshot(
    const std::filesystem::path& data_dir,
    const common::Clock& clock = common::SystemClock::instance());

// The slice of `excerpt` that starts at `offset`: at most kPageBytes, never ending inside a UTF-8
// sequence. The empty page when `offset` lies beyond the text or inside a UTF-8 sequence.
JournalPage slice_excerpt(const JournalSnapshot& excerpt, const common::Uuid& token,
                          std::uint64_t offset);

// The paged excerpt slot and the pages served from it. Requests are served one at a time: the
// lock is held for the whole request, the reading of a new excerpt included.
class JournalPager {
 public:
  explicit JournalPager(const common::Clock& clock = common::SystemClock::instance());

  // No token and offset 0 reads a new excerpt under a new token, replacing the previous one; a
  // token pages through the kept excerpt while it is younger than 20 s. Every refusal (offset
  // above 2 MiB, an offset without a token, an expired or foreign token, a bad offset) is the
  // empty page.
  JournalPage serve(const std::filesystem::path& data_dir, std::optional<common::Uuid> token,
                    std::uint64_t offset);

 private:
  struct Excerpt {
    JournalSnapshot snapshot;
    common::Clock::MonotonicTime made;
    common::Uuid token;
  };

  bool fresh(const Excerpt& excerpt) const;

  const common::Clock& clock_;
  std::mutex mutex_;
  std::optional<Excerpt> excerpt_;
};

// The answer to "diagnosticsPage", served from the process's one paged excerpt slot.
JournalPage serve_journal_page(const std::filesystem::path& data_dir,
                               std::optional<common::Uuid> token, std::uint64_t offset);

}  // namespace ovrim::connection::journal
