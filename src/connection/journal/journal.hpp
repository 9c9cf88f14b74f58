#pragma once
// The service journal: producers hand records to one writer thread through a bounded queue and
// never wait for it; what cannot be queued or written is counted and reported by the writer in a
// "logsDropped" record ahead of the next record it takes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "connection/journal/journal_queue.hpp"
#include "connection/journal/journal_sink.hpp"

namespace ovrim::connection::journal {

// The writer writes a "heartbeat" after this long without messages.
inline constexpr std::chrono::seconds kHeartbeatInterval{60};
// A flush waits at most this long for the writer.
inline constexpr std::chrono::seconds kFlushWait{2};

class Journal {
 public:
  explicit Journal(const common::Clock& clock = common::SystemClock::instance());
  // Closes the queue, lets the writer write what was queued and waits for it to end.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Starts the writer thread "local-diagnostics" over `sink` and queues a "processStarted"
  // record; does not wait for the thread. Only the first call of a journal starts it; the sink
  // of a later call is discarded.
  void start(std::unique_ptr<JournalSink> sink);
  bool started() const { return started_.load(std::memory_order_acquire); }

  // Offers the record to the queue without waiting. Before the start it is discarded uncounted;
  // a full or closed queue discards it and counts it as dropped.
  void submit(ServiceEvent record);

  // Queues a flush marker and waits until the writer takes it (so every record queued before it
  // has been written or counted), for at most `limit` on the journal's clock. False when the
  // journal has not started, the marker could not be queued, or the time ran out.
  bool flush(std::chrono::nanoseconds limit = kFlushWait);

  const common::Clock& clock() const { return clock_; }

  // Records lost since the writer last reported them.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run(JournalSink& sink);
  void handle_record(JournalSink& sink, const ServiceEvent& record);

  const common::Clock& clock_;
  JournalQueue queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> started_{false};
  std::once_flag start_once_;
  std::unique_ptr<JournalSink> sink_;
  std::thread thread_;
};

// The process's journal and the operations the rest of the service records through.

// Starts the process's journal once: a file writer on `folder` for `component` ("service" or
// "client"). Concurrent first calls start one writer; later calls do nothing.
void start_journal_writer(const std::filesystem::path& folder, std::string_view component);

// Hands a finished record to the process's journal; never waits, never fails.
void submit_service_event(ServiceEvent record);

// Lets the process's journal write out what was queued before this call; waits at most 2 s.
// Returns at once when the journal is not running.
bool flush_logs();

// Starts `journal` as the service's journal on the "logs" folder of `data_dir`, unless `data_dir`
// fails `verify_protected_path`; then nothing is started and nothing is written. True when the
// journal runs afterwards.
bool start_service_journal(Journal& journal, const std::filesystem::path& data_dir);

// Starts the process's service journal in the service data folder (`platform::service_data_dir`),
// once per process. When the data folder cannot be found or is not protected, the process runs
// without a journal.
void service_logs_dir();

}  // namespace ovrim::connection::journal
