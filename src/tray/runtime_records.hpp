#pragma once
// The desktop shell's run-journal records: start-up checkpoints, what the pages report, failures
// of the embedded browser and the end of every host request. The makers build one small record
// and offer it to the journal's bounded queue; they never wait and never fail their caller. With
// no journal (it could not be started) nothing is made at all.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "diagnostics/run_channel.hpp"

namespace ovrim::diagnostics {
class RunJournal;
}

namespace ovrim::tray {

// The journal as the makers and the exit flush see it.
class RecordQueue {
 public:
  virtual ~RecordQueue() = default;
  // Offers a record without waiting; false when it was dropped (full queue, writer gone). The
  // queue itself counts nothing.
  virtual bool offer(diagnostics::RuntimeEvent&& record) = 0;
  // The counters and response cells shared with the writer.
  virtual diagnostics::RunShared& shared() = 0;
  virtual const common::Clock& clock() const = 0;
};

// The program's run journal behind that view.
class JournalQueue final : public RecordQueue {
 public:
  JournalQueue(diagnostics::RunJournal& journal, const common::Clock& clock);
  bool offer(diagnostics::RuntimeEvent&& record) override;
  diagnostics::RunShared& shared() override;
  const common::Clock& clock() const override { return clock_; }

 private:
  diagnostics::RunJournal& journal_;
  const common::Clock& clock_;
};

// Unix time in whole milliseconds from the wall clock; 0 for a time before 1970.
std::uint64_t timestamp_ms(const common::Clock& clock);

// The response cell of a window: "welcome" the third, "settings" the second, any other the first.
diagnostics::UiWindow response_cell(std::string_view label);

class RuntimeRecords {
 public:
  // `queue` null: the journal is off and every maker does nothing.
  explicit RuntimeRecords(RecordQueue* queue) : queue_(queue) {}

  bool journal_running() const { return queue_ != nullptr; }
  RecordQueue* queue() const { return queue_; }

  // A generic record; a dropped one is counted.
  void record_runtime_event(std::string_view event, std::string_view stage,
                            std::optional<std::int64_t> value = std::nullopt);
  // "uiReady" and "heartbeat" refresh the window's response cell; every event but "heartbeat" is
  // recorded as "uiEvent" with the event as its stage.
  void record_ui_heartbeat(std::string_view event, std::string_view label);
  // A script error of a page; dropped without counting.
  void record_js_error(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                       std::optional<std::uint32_t> column);
  // The end of one host request; a quick successful "status" is not recorded, an action outside
  // the journal's words is written "unknown"; dropped without counting.
  void record_ipc_finished(std::string_view action, std::chrono::nanoseconds duration, bool failed);

  // Every page-load notification, whatever the window and whether the load starts or finishes.
  void on_page_load();
  // The browser reported that one of its processes failed; `kind` absent when unreadable.
  void on_content_process_failed(std::optional<std::int64_t> kind);
  // A navigation completed; `succeeded` absent when unreadable, `status` the web error status.
  void on_navigation_completed(std::optional<bool> succeeded, std::optional<std::int64_t> status);

 private:
  RecordQueue* queue_;
};

}  // namespace ovrim::tray
