/*
 * Builds RuntimeEvent records from what the tray sees and offers them to the RecordQueue,
 * timestamped by that queue's own clock. The page-load, browser-process and navigation handlers
 * all go through record_runtime_event and so share its drop counter; script errors and finished
 * requests offer their own record and ignore a refusal. UI heartbeats also write a stamp into the
 * window cells of the RunShared that the queue hands out. Each maker that touches the queue first
 * returns if the pointer is null, so callers need no check.
 */
#include "tray/runtime_records.hpp"

#include "diagnostics/record_tables.hpp"
#include "diagnostics/run_journal.hpp"

namespace ovrim::tray {

JournalQueue::JournalQueue(diagnostics::RunJournal& journal, const common::Clock& clock)
    : journal_(journal), clock_(clock) {}

bool JournalQueue::offer(diagnostics::RuntimeEvent&& record) {
  return journal_.offer(std::move(record));
}

diagnostics::RunShared& JournalQueue::shared() { return journal_.shared(); }

std::uint64_t timestamp_ms(const common::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count();
  // A time before 1970 gives a negative count, which a bare cast to unsigned would turn into a
  // huge timestamp.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

diagnostics::UiWindow response_cell(std::string_view label) {
  if (label == "welcome") return diagnostics::UiWindow::kWelcome;
  if (label == "settings") return diagnostics::UiWindow::kSettings;
  return diagnostics::UiWindow::kMain;
}

void RuntimeRecords::record_runtime_event(std::string_view event, std::string_view stage,
                                          std::optional<std::int64_t> value) {
  if (queue_ == nullptr) return;
  diagnostics::RuntimeEvent record;
  record.timestampMs = timestamp_ms(queue_->clock());
  record.event = std::string(event);
  record.stage = std::string(stage);
  record.value = value;
  // The queue does not count refusals, so this caller must. The increment is atomic but orders no
  // other memory.
  if (!queue_->offer(std::move(record)))
    queue_->shared().dropped.fetch_add(1, std::memory_order_relaxed);
}

void RuntimeRecords::record_ui_heartbeat(std::string_view event, std::string_view label) {
  if (queue_ == nullptr) return;
  if (event == "uiReady" || event == "heartbeat") {
    auto& shared = queue_->shared();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             queue_->clock().monotonic_now() - shared.process_start)
                             .count();
    // The added 1 keeps a written stamp from being 0, so 0 can mean that the window has not
    // reported yet: 41 ms after process_start gives 42.
    const std::uint64_t stamp = (elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0) + 1;
    shared.window_stamps[static_cast<std::size_t>(response_cell(label))].store(
        stamp, std::memory_order_relaxed);
  }
  // A heartbeat ends with its stamp, so regular beats take no room in the bounded queue; uiReady
  // both stamps and records.
  if (event != "heartbeat") record_runtime_event("uiEvent", event, std::nullopt);
}

void RuntimeRecords::record_js_error(std::optional<std::string> asset,
                                     std::optional<std::uint32_t> line,
                                     std::optional<std::uint32_t> column) {
  if (queue_ == nullptr) return;
  diagnostics::RuntimeEvent record;
  record.timestampMs = timestamp_ms(queue_->clock());
  record.event = "uiEvent";
  record.stage = "jsError";
  record.asset = std::move(asset);
  if (line) record.line = *line;
  if (column) record.column = *column;
  (void)queue_->offer(std::move(record));
}

void RuntimeRecords::record_ipc_finished(std::string_view action, std::chrono::nanoseconds duration,
                                         bool failed) {
  if (queue_ == nullptr) return;
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // The seconds are truncated, so a successful status of 999 ms counts as 0 and is skipped, while
  // one of 1000 ms is recorded.
  if (action == "status" && !failed && whole_seconds.count() == 0) return;
  diagnostics::RuntimeEvent record;
  record.timestampMs = timestamp_ms(queue_->clock());
  record.event = "ipcFinished";
  record.action =
      std::string(diagnostics::is_token_word(action) ? action : diagnostics::kUnknownWord);
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(duration - whole_seconds);
  // The part below a second is truncated to milliseconds: 2.345678912 s gives 2 * 1000 + 345 =
  // 2345.
  record.durationMs = whole_seconds.count() * 1000 + rest.count();
  record.outcome = failed ? "failed" : "successful";
  (void)queue_->offer(std::move(record));
}

void RuntimeRecords::on_page_load() {
  record_runtime_event("startupCheckpoint", "pageLoad", std::nullopt);
}

void RuntimeRecords::on_content_process_failed(std::optional<std::int64_t> kind) {
  record_runtime_event("uiEvent", "uiContentTerminated", kind.value_or(0));
}

void RuntimeRecords::on_navigation_completed(std::optional<bool> succeeded,
                                             std::optional<std::int64_t> status) {
  // An unreadable result is treated like a success, so a failure is recorded just when the browser
  // plainly reported one.
  if (!succeeded || *succeeded) return;
  record_runtime_event("uiEvent", "navigationFailure", status.value_or(0));
}

}  // namespace ovrim::tray
