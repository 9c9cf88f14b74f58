/*
 * Holds back the app's exit until the host has been asked to quit, then lets it through. The first
 * exit request moves quit_state from kNone to kRunning and spawns run_quit, which waits a limited
 * time for the reply, sets kFinished and requests the exit again. on_final_run_event then records
 * the stop and waits briefly for the record queue to flush.
 */
#include "tray/quit.hpp"

#include <condition_variable>
#include <mutex>

#include "shell/window_host.hpp"

namespace ovrim::tray {

namespace {

// The answer of an abandoned request may still arrive: it lands here and is never looked at.
struct ReplyCell {
  std::mutex mutex;
  std::optional<common::Result<common::json::Value>> reply;
};

}  // namespace

QuitController::QuitController(AppFlags& flags, QuitDeps deps)
    : flags_(flags), deps_(std::move(deps)) {}

void QuitController::on_exit_requested(std::optional<int> code, bool* prevent) {
  if (flags_.quit_state.load() == static_cast<std::uint8_t>(QuitPhase::kFinished)) {
    flags_.app_exiting.store(true);
    return;
  }
  // A restart is not held back, though it still starts the quit run below.
  if (code != shell::kRestartExitCode && prevent != nullptr) *prevent = true;
  std::uint8_t expected = static_cast<std::uint8_t>(QuitPhase::kNone);
  // The exchange succeeds for one caller only, so further requests during the run are held back
  // without a second quit being sent.
  if (flags_.quit_state.compare_exchange_strong(expected,
                                                static_cast<std::uint8_t>(QuitPhase::kRunning))) {
    // The task keeps a bare this, so the controller must outlive it.
    deps_.spawn([this] { run_quit(); });
  }
}

void QuitController::on_final_run_event() {
  flags_.app_exiting.store(true);
  if (deps_.records != nullptr)
    deps_.records->record_runtime_event("processStopped", "cleanExit", std::nullopt);
  // fetch_add returns the old value: from 0, this flush is number 1, and the wait below ends once
  // the acknowledged number reaches 1.
  const std::uint64_t n = flags_.flush_sequence.fetch_add(1) + 1;
  RecordQueue* queue = deps_.records != nullptr ? deps_.records->queue() : nullptr;
  if (queue == nullptr) return;
  diagnostics::RuntimeEvent flush;
  flush.event = std::string(diagnostics::kFlushCommand);
  flush.value = static_cast<std::int64_t>(n);
  // If the queue refuses the command, no acknowledgement can be expected, so there is no wait.
  if (!queue->offer(std::move(flush))) return;
  const auto& clock = *deps_.clock;
  const auto deadline = clock.monotonic_now() + kFinalFlushLimit;
  while (queue->shared().flush_acknowledged.load(std::memory_order_acquire) < n) {
    if (clock.monotonic_now() >= deadline) return;
    deps_.sleep(kFinalFlushPoll);
  }
}

void QuitController::run_quit() {
  const auto& clock = *deps_.clock;
  const auto start = clock.monotonic_now();
  // Shared with the callback, so a reply that comes after the wait was given up still has a cell
  // to land in.
  auto cell = std::make_shared<ReplyCell>();
  deps_.host_call(*common::json::parse(R"({"operation":"quit"})"),
                  [cell](common::Result<common::json::Value> reply) {
                    std::lock_guard lock(cell->mutex);
                    if (!cell->reply) cell->reply = std::move(reply);
                  });
  std::optional<common::Result<common::json::Value>> reply;
  for (;;) {
    {
      // The lock is released before each sleep, otherwise the callback could not store its reply.
      // The cell is read before the time is checked, so a reply that arrives during the last sleep
      // still counts.
      std::lock_guard lock(cell->mutex);
      if (cell->reply) {
        reply = std::move(cell->reply);
        break;
      }
    }
    if (clock.monotonic_now() - start >= kQuitRequestLimit) break;
    deps_.sleep(kQuitPoll);
  }
  // Whether the reply is missing, an error or a value, the exit below follows; the branches differ
  // only in what is recorded, rendered or written.
  if (!reply) {
    if (deps_.records != nullptr) {
      deps_.records->record_ipc_finished("quit", clock.monotonic_now() - start, true);
      deps_.records->record_runtime_event("operationFinished", "timeout", std::nullopt);
    }
    deps_.write_error("quit timed out after 5s; exiting anyway\n");
  } else if (*reply) {
    const common::json::Value& value = **reply;
    if (deps_.render_state) deps_.render_state(value);
    if (const auto* error = value.find("error"); error != nullptr && error->is_string()) {
      deps_.write_error(std::string("quit returned error (")
                            .append(error->as_string())
                            .append("); exiting anyway\n"));
    }
  } else {
    deps_.write_error(
        std::string("quit request failed (").append(reply->code()).append("); exiting anyway\n"));
  }
  flags_.app_exiting.store(true);
  // Must come before the exit request: on_exit_requested prevents an exit for as long as the phase
  // is not kFinished.
  flags_.quit_state.store(static_cast<std::uint8_t>(QuitPhase::kFinished));
  request_exit_or_end(0);
}

// Only an object whose phase is "restarting" or "uninstalled" and whose error is absent or null
// ends the app.
bool QuitController::ends_the_app(const common::json::Value& reply) {
  if (!reply.is_object()) return false;
  const auto* phase = reply.find("phase");
  if (phase == nullptr || !phase->is_string()) return false;
  if (phase->as_string() != "restarting" && phase->as_string() != "uninstalled") return false;
  const auto* error = reply.find("error");
  return error == nullptr || error->is_null();
}

// Goes straight to kFinished without sending the host a quit request.
void QuitController::end_for_host_phase() {
  flags_.app_exiting.store(true);
  flags_.quit_state.store(static_cast<std::uint8_t>(QuitPhase::kFinished));
  request_exit_or_end(0);
}

void QuitController::request_exit_or_end(int code) {
  // Ending the process is the fallback for when the exit request is not accepted.
  if (!deps_.request_exit(code)) deps_.end_process(code);
}

}  // namespace ovrim::tray
