#pragma once
// The journal's files: one open file appended to, rotated by size and age, and a folder kept
// within its bounds of count, size and age. Used only by the writer thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "connection/journal/journal_sink.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::connection::journal {

inline constexpr std::size_t kMaxLineBytes = 4096;  // with the line feed
inline constexpr std::uint64_t kMaxFileBytes = 1'048'576;
inline constexpr std::uint64_t kMaxFileAgeMs = 86'400'000;  // 24 hours
inline constexpr std::uint64_t kMaxFolderBytes = 10'485'760;
inline constexpr std::size_t kMaxJournalFiles = 64;
inline constexpr std::uint64_t kRetentionMs = 604'800'000;  // 7 days
inline constexpr std::uint64_t kPruneAfterRecords = 100;
inline constexpr std::chrono::seconds kPruneInterval{600};

class JournalFileWriter final : public JournalSink {
 public:
  // `component` is kept when it is "service" or "client" and becomes "unknown" otherwise. The
  // "service" journal keeps its folder protected. The session is a fresh random UUID.
  JournalFileWriter(std::filesystem::path folder, std::string_view component,
                    const common::Clock& clock);

  // Start-up housekeeping: the folder check and a pruning; failures are ignored.
  void begin() override;
  // Refuses records 7 days old or more, from the future, or whose line is too long; rotates and
  // prunes as needed, then appends the line.
  common::Status write(const ServiceEvent& record, std::uint64_t now_ms) override;
  // Housekeeping when it is due, then a "heartbeat" record; failures are ignored.
  void idle(std::uint64_t now_ms) override;
  void end() override;

  // The file being appended to, if any.
  std::optional<std::filesystem::path> current_path() const;
  const common::Uuid& session() const { return session_; }

 private:
  struct OpenFile {
    std::filesystem::path path;
    platform::AppendFile file;
    std::uint64_t first_timestamp_ms = 0;
    std::uint64_t bytes_written = 0;
  };

  bool needs_new_file(std::uint64_t line_bytes, std::uint64_t now_ms) const;
  bool pruning_interval_passed() const;
  bool pruning_due() const;
  common::Status housekeeping(std::uint64_t now_ms, std::uint64_t incoming, bool new_file);
  common::Status ensure_logs_folder() const;
  common::Status prune(std::uint64_t now_ms, std::uint64_t incoming, bool new_file);
  common::Status delete_journal_file(const std::filesystem::path& path);
  common::Status open_file(std::uint64_t first_timestamp_ms);
  common::Status append(const std::string& line);

  std::filesystem::path folder_;
  std::string component_;
  const common::Clock& clock_;
  common::Uuid session_;
  common::Clock::MonotonicTime started_;
  std::uint32_t process_id_;
  std::uint64_t sequence_ = 0;
  std::optional<OpenFile> file_;
  std::uint64_t records_since_pruning_ = 0;
  std::optional<common::Clock::MonotonicTime> last_pruning_;
};

}  // namespace ovrim::connection::journal
