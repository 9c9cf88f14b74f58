#pragma once
// The run journal's writer: the one thread that owns the desktop program's run files. It starts
// the run (folder checks, the previous run's end, the first file), then takes one record per turn:
// enriches it with the run's identity and process facts, normalises it, appends it to the current
// run file (rotating by size and age), copies the recent lines into an incident file when the
// record marks trouble, watches the wall clock for jumps and keeps its folders pruned.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "diagnostics/run_channel.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/process_resources.hpp"

namespace ovrim::diagnostics {

inline constexpr std::chrono::seconds kHeartbeatAfter{60};
inline constexpr std::int64_t kClockJumpMs = 5000;
inline constexpr std::uint64_t kMaxRunFileBytes = 1'048'576;
inline constexpr std::uint64_t kMaxRunFileAgeMs = 86'399'999;
inline constexpr std::size_t kIncidentRingLines = 256;
inline constexpr std::chrono::seconds kIncidentInterval{60};
inline constexpr std::uint64_t kPruneAfterWrites = 100;
inline constexpr std::chrono::seconds kPruneInterval{600};
inline constexpr std::string_view kRunComponent = "shell";
inline constexpr std::string_view kRunProgramVersion = OVRIM_VERSION;

// Whether a line of `line_bytes` must go to a new run file: the current one would pass
// kMaxRunFileBytes, the wall clock is earlier than the file's start, or the file is older than
// kMaxRunFileAgeMs.
bool run_file_needs_rotation(std::uint64_t file_bytes, std::uint64_t line_bytes,
                             std::uint64_t now_ms, std::uint64_t begun_ms);

struct RunWriterOptions {
  std::filesystem::path runtime_folder;
  const common::Clock* clock = &common::SystemClock::instance();
  std::function<platform::ProcessResources()> read_resources = platform::read_process_resources;
};

class RunWriter {
 public:
  RunWriter(RunWriterOptions options, RunShared& shared, StartupSignal& started);

  // Start-up; false when the journal is off for this run (nothing was written).
  bool start();
  // The loop; returns when the source has no senders left. Call only after start() succeeded.
  void run(RecordSource& source);

  const common::Uuid& run_id() const { return run_id_; }
  std::optional<std::filesystem::path> current_file() const;

 private:
  struct OpenRunFile {
    std::filesystem::path path;
    platform::AppendFile file;
    std::uint64_t bytes = 0;
    std::uint64_t begun_ms = 0;
  };

  std::uint64_t wall_ms() const;
  std::uint64_t elapsed_ms() const;
  RuntimeEvent next_record(RecordSource& source, bool& closed);
  void carry_out_flush(const RuntimeEvent& command);
  void check_clock(std::uint64_t now_ms, std::uint64_t elapsed);
  common::json::Value enrich(const RuntimeEvent& record, std::uint64_t elapsed);
  bool rotate_if_needed(std::uint64_t line_bytes, std::uint64_t now_ms);
  void write_record(const std::string& line, std::uint64_t sequence);
  void check_incident(const common::json::Value& record, std::uint64_t now_ms);
  void write_incident(std::uint64_t now_ms);
  void prune_runtime_folder();
  void flush_current_file();
  // A record that does not reach the file hands the drop count it carried back to the counter,
  // with `lost_now` more for itself, so the next written record still reports them.
  void return_carried_drops(std::uint64_t lost_now);

  RunWriterOptions options_;
  const common::Clock& clock_;
  RunShared& shared_;
  StartupSignal& started_;
  std::filesystem::path incidents_folder_;

  common::Uuid run_id_;
  std::uint32_t process_id_ = 0;
  std::optional<OpenRunFile> file_;
  std::deque<RuntimeEvent> pending_;
  std::deque<std::string> ring_;
  std::optional<std::string> last_incident_key_;
  std::optional<common::Clock::MonotonicTime> last_incident_at_;
  std::uint64_t writes_since_prune_ = 0;
  common::Clock::MonotonicTime last_prune_{};
  std::uint64_t sequence_ = 0;
  std::optional<std::uint64_t> previous_wall_ms_;
  std::uint64_t previous_elapsed_ms_ = 0;
  bool rotated_ = false;
  std::uint64_t carried_drops_ = 0;
};

}  // namespace ovrim::diagnostics
