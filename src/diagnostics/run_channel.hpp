#pragma once
// What the desktop program hands its run journal, and the state the journal shares with the
// program's threads: one bounded channel whose senders never wait, a counter of lost records,
// the windows' response stamps, the flush acknowledgement and the start-up signal.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace ovrim::diagnostics {

// One record as a producer builds it; schema version 2. An event named "flush" is a command to
// the writer, not a record: it carries the flush number in `value`.
struct RuntimeEvent {
  std::uint64_t timestampMs = 0;
  std::string event;
  std::optional<std::string> stage;
  std::optional<std::int64_t> value;
  std::optional<std::string> action;
  std::optional<std::string> outcome;
  std::optional<std::string> code;   // "stateChanged": "none" once the trouble has passed
  std::optional<std::string> phase;  // "stateChanged"
  // "stateChanged": the state's wish to be connected, null when it stated none.
  std::optional<std::optional<bool>> desiredConnected;
  std::optional<std::int64_t> durationMs;
  std::optional<std::string> asset;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  // Set by the writer on its report of an unfinished previous run: that run's identifier.
  std::optional<std::string> session;
};

inline constexpr std::string_view kFlushCommand = "flush";

// Where the writer takes its records from.
class RecordSource {
 public:
  enum class Received { kRecord, kTimedOut, kClosed };
  virtual ~RecordSource() = default;
  // The next record, waiting at most `limit`; kClosed once no sender is left and nothing queued.
  virtual Received receive(RuntimeEvent& out, std::chrono::milliseconds limit) = 0;
};

class RunChannel final : public RecordSource {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Never waits: false when the channel holds kCapacity records or is closed.
  bool try_send(RuntimeEvent&& record);
  Received receive(RuntimeEvent& out, std::chrono::milliseconds limit) override;
  // No more senders: what is queued is still delivered, then kClosed.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::array<RuntimeEvent, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool receiver_waits_ = false;
};

// The program's windows whose responsiveness the journal reports.
enum class UiWindow { kMain = 0, kSettings = 1, kWelcome = 2 };

// State written by any thread of the program.
struct RunShared {
  explicit RunShared(common::Clock::MonotonicTime start) : process_start(start) {}

  const common::Clock::MonotonicTime process_start;
  // Records lost since the writer last reported: full channel, failed rotation or write.
  std::atomic<std::uint64_t> dropped{0};
  // Per window: 0 for never, else the elapsed milliseconds plus 1 of its latest signal.
  std::array<std::atomic<std::uint64_t>, 3> window_stamps{};
  std::atomic<std::uint64_t> flush_acknowledged{0};
};

// Sent once, when the first record of the run is on disk.
class StartupSignal {
 public:
  void notify();
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool sent_ = false;
};

}  // namespace ovrim::diagnostics
