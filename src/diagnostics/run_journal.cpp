/*
 * Connects the program's threads to one writer thread through the bounded channel. Producers stamp
 * and offer records without waiting, and a refused one only raises a counter. A flush travels
 * through the same channel as a numbered command, so its acknowledgement covers the records queued
 * before it. The terminate hook uses the same path to get a last record out before the process
 * ends.
 */
#include "diagnostics/run_journal.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/process_info.hpp"

namespace ovrim::diagnostics {

namespace {

std::uint64_t wall_ms(const common::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::atomic<RunJournal*> g_panic_journal{nullptr};
std::terminate_handler g_previous_handler = nullptr;

[[noreturn]] void journal_panic_hook() {
  // The exchange hands the journal to one caller only, so a second terminate, from another thread
  // or from within the hook, goes straight on to the previous handler.
  if (RunJournal* journal = g_panic_journal.exchange(nullptr)) {
    journal->record("panic", "panic");
    // A flush, not a clean stop: the next run must still see that this one did not end well.
    (void)journal->flush(kExitFlushWait);
  }
  if (g_previous_handler != nullptr) g_previous_handler();
  std::abort();
}

}  // namespace

RunJournal::RunJournal(RunWriterOptions options, common::Clock::MonotonicTime process_start)
    : clock_(*options.clock), shared_(process_start) {
  // clock_ was bound in the initializer list, before the options are moved away here. The thread
  // starts in the body, when every member it uses has been constructed.
  writer_ = std::thread([this, options = std::move(options)]() mutable {
    platform::set_current_thread_name("run journal");
    RunWriter writer(std::move(options), shared_, startup_);
    if (writer.start()) writer.run(channel_);
    channel_.close();  // a writer that could not start takes no records
  });
  started_within_wait_ = startup_.wait_for(kStartupWait);
}

RunJournal::~RunJournal() {
  RunJournal* self = this;
  // Clears the hook's pointer only if it still names this journal; one installed later keeps its
  // place.
  g_panic_journal.compare_exchange_strong(self, nullptr);
  // Must come before the join: receive() reports kClosed only after the close, once the queue is
  // empty.
  channel_.close();
  if (writer_.joinable()) writer_.join();
}

bool RunJournal::submit(RuntimeEvent&& record) {
  if (channel_.try_send(std::move(record))) return true;
  shared_.dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void RunJournal::record(std::string_view event, std::string_view stage,
                        std::optional<std::int64_t> value) {
  RuntimeEvent out;
  out.timestampMs = wall_ms(clock_);
  out.event = std::string(event);
  out.stage = std::string(stage);
  out.value = value;
  (void)submit(std::move(out));
}

void RunJournal::ui_heartbeat(std::string_view stage, UiWindow window) {
  if (stage == "uiReady" || stage == "heartbeat") {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_.monotonic_now() - shared_.process_start)
                             .count();
    // The added 1 keeps 0 free to mean "never": a signal at 0 ms is stored as 1, one at 1500 ms as
    // 1501.
    const std::uint64_t stamp = (elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0) + 1;
    shared_.window_stamps[static_cast<std::size_t>(window)].store(stamp, std::memory_order_relaxed);
  }
  if (stage != "heartbeat") record("uiEvent", stage);
}

bool RunJournal::stop_cleanly(std::chrono::milliseconds limit) {
  record("processStopped", "cleanExit");
  return flush(limit);
}

bool RunJournal::flush(std::chrono::milliseconds limit) {
  // Numbers start at 1, above the initial acknowledgement of 0, so no call succeeds before the
  // writer has answered.
  const std::uint64_t n = ++flush_number_;
  // Real time: the program is ending and the writer needs the moment on the machine's clock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A full channel empties as the writer works, so the command is offered again until it fits.
  for (;;) {
    RuntimeEvent command;
    command.event = std::string(kFlushCommand);
    command.value = static_cast<std::int64_t>(n);
    if (channel_.try_send(std::move(command))) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFlushPoll);
  }
  for (;;) {
    // A higher number also satisfies this call, since the channel keeps order and the later
    // command was queued behind this one.
    if (shared_.flush_acknowledged.load(std::memory_order_acquire) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFlushPoll);
  }
}

void install_journal_panic_hook(RunJournal& journal) {
  g_panic_journal.store(&journal);
  static std::once_flag once;
  // Installing once keeps the hook from being saved as its own previous handler, which would make
  // it call itself without end. A later call only replaces the journal.
  std::call_once(once, [] { g_previous_handler = std::set_terminate(journal_panic_hook); });
}

}  // namespace ovrim::diagnostics
