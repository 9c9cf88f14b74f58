#pragma once
// The desktop program's run journal as its threads see it: a writer thread started at the very
// beginning of the program, and calls that hand it records without ever waiting on the disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "diagnostics/run_channel.hpp"
#include "diagnostics/run_writer.hpp"

namespace ovrim::diagnostics {

inline constexpr std::chrono::milliseconds kStartupWait{250};
inline constexpr std::chrono::milliseconds kExitFlushWait{250};
inline constexpr std::chrono::milliseconds kFlushPoll{2};

class RunJournal {
 public:
  // Starts the writer thread on the runtime folder and waits at most kStartupWait for its first
  // record to reach the disk; the journal runs either way (when its start-up failed, records are
  // dropped and counted). `process_start` is the monotonic reading taken as the program began.
  RunJournal(RunWriterOptions options, common::Clock::MonotonicTime process_start);
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  // Closes the channel and waits for the writer to write what was queued.
  ~RunJournal();

  // Offers a record stamped with the wall clock; never waits. A record that does not fit (or
  // arrives after the writer ended) is dropped and counted.
  void record(std::string_view event, std::string_view stage,
              std::optional<std::int64_t> value = std::nullopt);
  // Offers a record as built by the caller; false when it was dropped (and counted).
  bool submit(RuntimeEvent&& record);
  // Offers a record without counting it when it is dropped; false when it was dropped.
  bool offer(RuntimeEvent&& record) { return channel_.try_send(std::move(record)); }
  // A window's "uiReady" or "heartbeat" refreshes its response stamp; every stage but
  // "heartbeat" is also recorded as "uiEvent".
  void ui_heartbeat(std::string_view stage, UiWindow window);
  // Asks the writer to flush the run file to disk and polls every kFlushPoll until it has done so
  // or `limit` has passed. True when done: every record offered before it is then written.
  bool flush(std::chrono::milliseconds limit);
  // At exit: records "processStopped" / "cleanExit", then flushes within `limit`.
  bool stop_cleanly(std::chrono::milliseconds limit = kExitFlushWait);

  bool started() const { return started_within_wait_; }
  const RunShared& shared() const { return shared_; }
  RunShared& shared() { return shared_; }

 private:
  const common::Clock& clock_;
  RunShared shared_;
  StartupSignal startup_;
  RunChannel channel_;
  std::atomic<std::uint64_t> flush_number_{0};
  bool started_within_wait_ = false;
  std::thread writer_;
};

// Makes a panic of the program (std::terminate) a run-journal record and thus an incident: the
// handler records "panic", gives the writer kExitFlushWait to write it, then calls the handler
// that was installed before. The run file then ends without "processStopped", so the next run
// reports it as incomplete. `journal` must outlive the program's last chance to terminate.
void install_journal_panic_hook(RunJournal& journal);

}  // namespace ovrim::diagnostics
