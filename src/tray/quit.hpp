#pragma once
// How the tray app ends. The first exit request is held back while the host is told to quit; the
// quit sequence then asks for the exit again, which goes through. The very last run event flushes
// the run journal within a bounded wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "tray/runtime_records.hpp"

namespace ovrim::tray {

// The phase of the quit sequence, one byte changed only atomically.
enum class QuitPhase : std::uint8_t { kNone = 0, kRunning = 1, kFinished = 2 };

// The process-wide flags of the app's end and of a pending request to show the main surface.
struct AppFlags {
  std::atomic<std::uint8_t> quit_state{0};
  // Set once, never reset: the program is on its way out.
  std::atomic<bool> app_exiting{false};
  // A request to show the main surface arrived before the windows and the tray existed.
  std::atomic<bool> pending_show{false};
  // One number per flush request of the run journal; the first request carries 1.
  std::atomic<std::uint64_t> flush_sequence{0};
};

inline constexpr std::chrono::seconds kQuitRequestLimit{5};
inline constexpr std::chrono::milliseconds kFinalFlushLimit{250};
inline constexpr std::chrono::milliseconds kFinalFlushPoll{2};
// How often the quit sequence looks for the host's answer.
inline constexpr std::chrono::milliseconds kQuitPoll{10};

// One host request: `done` is called once, from any thread, with the reply or an error word.
using HostCall = std::function<void(common::json::Value request,
                                    std::function<void(common::Result<common::json::Value>)> done)>;

struct QuitDeps {
  HostCall host_call;
  // Shows a host reply (tray, pages).
  std::function<void(const common::json::Value&)> render_state;
  // Asks the event loop to exit with a code; false when the loop is already gone.
  std::function<bool(int)> request_exit;
  // Ends the process directly with a code (the loop is gone).
  std::function<void(int)> end_process;
  // Starts a task off the event-loop thread.
  std::function<void(std::function<void()>)> spawn;
  // One line of standard error, its line end included.
  std::function<void(std::string_view)> write_error;
  RuntimeRecords* records = nullptr;
  const common::Clock* clock = &common::SystemClock::instance();
  std::function<void(std::chrono::milliseconds)> sleep;
};

class QuitController {
 public:
  QuitController(AppFlags& flags, QuitDeps deps);

  // The exit-requested run event: `code` absent when the user or the system asked. Only atomic
  // operations; the quit sequence runs as a task.
  void on_exit_requested(std::optional<int> code, bool* prevent);
  // The final run event, right before the event loop returns: records the clean stop and waits at
  // most kFinalFlushLimit for the journal to write it through.
  void on_final_run_event();
  // The quit sequence; started by `on_exit_requested` at most once per process.
  void run_quit();
  // A host state in "restarting" or "uninstalled" without an error: the app ends at once, no quit
  // sequence.
  void end_for_host_phase();

  // True when `reply` is such a state.
  static bool ends_the_app(const common::json::Value& reply);

 private:
  void request_exit_or_end(int code);

  AppFlags& flags_;
  QuitDeps deps_;
};

}  // namespace ovrim::tray
