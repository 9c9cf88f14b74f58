/*
 * Carries records from any thread to a sink that a single writer thread uses. `submit` and `flush`
 * push messages into one queue without waiting for room; `run` takes them in order and gives
 * records to `handle_record`, which writes them. Losses on both sides add to `dropped_`, which the
 * writer reports before its next record. Until `start` has set `started_`, both calls return at
 * once. The free functions at the end work on one journal for the process or on one passed in.
 */
#include "connection/journal/journal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "connection/journal/journal_file_writer.hpp"
#include "platform/process_info.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection::journal {

namespace {

// How often a waiting flush looks at its clock.
constexpr std::chrono::milliseconds kFlushPollSlice{10};

Journal& process_journal() {
  // Kept for the life of the process: the writer must outlive every producer, static ones too.
  static Journal* const journal = new Journal();
  return *journal;
}

}  // namespace

Journal::Journal(const common::Clock& clock) : clock_(clock) {}

Journal::~Journal() {
  // Closing lets `run` reach its end; without it the join would never return. A journal that was
  // not started has no thread to join.
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void Journal::start(std::unique_ptr<JournalSink> sink) {
  std::call_once(start_once_, [&] {
    // The order matters: the thread needs the sink, and `submit` discards records until `started_`
    // is set, so the first record comes last.
    sink_ = std::move(sink);
    thread_ = std::thread([this] { run(*sink_); });
    started_.store(true, std::memory_order_release);
    submit(new_service_event(ServiceEventKind::processStarted, clock_));
  });
}

void Journal::submit(ServiceEvent record) {
  if (!started()) return;
  if (!queue_.try_push(JournalMessage(std::move(record)))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Journal::flush(std::chrono::nanoseconds limit) {
  if (!started()) return false;
  // Shared with the marker, because a flush that times out returns while its marker may still be
  // queued and the writer completes it later.
  auto reply = std::make_shared<FlushReply>();
  if (!queue_.try_push(JournalMessage(FlushMarker{reply}))) return false;
  const auto deadline = clock_.monotonic_now() + limit;
  for (;;) {
    const auto remaining = deadline - clock_.monotonic_now();
    // One last look without waiting, so a reply that came just at the deadline still counts.
    if (remaining <= std::chrono::nanoseconds::zero()) return reply->wait_for({});
    // Waits in short slices because the deadline is on the journal's clock, which may not run with
    // real time: with 3 ms left it waits 3 ms, otherwise 10 ms.
    if (reply->wait_for(std::min<std::chrono::nanoseconds>(remaining, kFlushPollSlice))) {
      return true;
    }
  }
}

void Journal::run(JournalSink& sink) {
  platform::set_current_thread_name("local-diagnostics");
  sink.begin();
  JournalMessage message;
  for (;;) {
    switch (queue_.pop(message, kHeartbeatInterval)) {
      case JournalQueue::Wait::kClosed:
        sink.end();
        return;
      case JournalQueue::Wait::kTimedOut:
        sink.idle(wall_clock_ms(clock_));
        continue;
      case JournalQueue::Wait::kMessage:
        break;
    }
    if (auto* marker = std::get_if<FlushMarker>(&message)) {
      marker->reply->complete();
      // `message` keeps its content until the next pop, so the reply is let go here and not held
      // through an idle wait.
      marker->reply.reset();
      continue;
    }
    handle_record(sink, std::get<ServiceEvent>(message));
  }
}

void Journal::handle_record(JournalSink& sink, const ServiceEvent& record) {
  const std::uint64_t now_ms = wall_clock_ms(clock_);
  // Reads and clears in one step, so records dropped by other threads meanwhile go into the next
  // report.
  const std::uint64_t lost = dropped_.exchange(0, std::memory_order_relaxed);
  if (lost != 0) {
    auto report = new_service_event(ServiceEventKind::logsDropped, clock_);
    report.value = static_cast<std::int64_t>(
        std::min<std::uint64_t>(lost, std::numeric_limits<std::int64_t>::max()));
    // An unwritten report puts its count back: with 5 lost and both writes failing, the next
    // report says 6.
    if (!sink.write(report, now_ms).ok()) dropped_.fetch_add(lost, std::memory_order_relaxed);
  }
  if (!sink.write(record, now_ms).ok()) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void start_journal_writer(const std::filesystem::path& folder, std::string_view component) {
  Journal& journal = process_journal();
  // Saves building a writer that would be discarded; if two first calls both get past this,
  // `start` still accepts only one.
  if (journal.started()) return;
  journal.start(std::make_unique<JournalFileWriter>(folder, component, journal.clock()));
}

void submit_service_event(ServiceEvent record) { process_journal().submit(std::move(record)); }

bool flush_logs() { return process_journal().flush(); }

bool start_service_journal(Journal& journal, const std::filesystem::path& data_dir) {
  if (journal.started()) return true;
  // Checked before the file writer is made, so a folder that fails is left untouched.
  if (!platform::verify_protected_path(data_dir).ok()) return false;
  journal.start(std::make_unique<JournalFileWriter>(data_dir / "logs", "service", journal.clock()));
  return true;
}

void service_logs_dir() {
  const auto data_dir = platform::service_data_dir();
  if (data_dir.ok()) (void)start_service_journal(process_journal(), *data_dir);
}

}  // namespace ovrim::connection::journal
