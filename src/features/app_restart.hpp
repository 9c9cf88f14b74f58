#pragma once
// Restarting an application the user has just given a routing exception, so that its new
// connections follow the rule: the one slot that carries the choice from the picker through the
// preparation to the restart, and the restart itself (close its windows, wait for its processes,
// start it again), which a later cancel stops at any point before the start.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/app_processes.hpp"

namespace ovrim::features {

inline constexpr std::chrono::seconds kRestartCloseTimeout{120};
inline constexpr std::chrono::milliseconds kRestartWaitSlice{150};

inline constexpr std::string_view kMissingSelection = "missingSelection";
inline constexpr std::string_view kRoutingChanged = "routingChanged";
inline constexpr std::string_view kRestartManually = "restartManually";
inline constexpr std::string_view kRestartCloseTimeoutWord = "restartCloseTimeout";
inline constexpr std::string_view kRestartWaitFailed = "restartWaitFailed";
inline constexpr std::string_view kReopenFailed = "reopenFailed";
inline constexpr std::string_view kRestartScanFailed = "restartScanFailed";

// "Stop": set by a cancel, and by the restart itself when it commits to the start.
using RestartCancel = std::shared_ptr<std::atomic<bool>>;
RestartCancel make_restart_cancel();

using ProcessList = std::vector<platform::FoundProcess>;

struct SlotIdle {};
struct SlotSelected {
  std::string path;
};
struct SlotPrepared {
  std::string validated_path;
  std::string chosen_path;
  ProcessList processes;  // handles close when the value is dropped
};
struct SlotRestarting {
  RestartCancel cancel;  // dropping only releases this share
};
using SlotContent = std::variant<SlotIdle, SlotSelected, SlotPrepared, SlotRestarting>;

// The process-wide slot; the mutex is held only to take or put a value.
class AppRestartSlot {
 public:
  // Takes the content, leaving `replacement`.
  SlotContent exchange(SlotContent replacement);
  void put(SlotContent content) { (void)exchange(std::move(content)); }
  // Takes a prepared restart, leaving `Restarting` with a share of `cancel`; anything else is
  // dropped, leaving `Idle`, and nothing is answered.
  std::optional<SlotPrepared> begin_restart(const RestartCancel& cancel);
  // For tests: which variant the slot holds.
  std::size_t holds() const;

 private:
  mutable std::mutex mutex_;
  SlotContent content_ = SlotIdle{};
};

// What the restart needs from the system.
struct RestartSystem {
  // Whether this program runs elevated; nothing when its token cannot be read.
  std::function<std::optional<bool>()> elevated;
  // The running instances of the program at `path` in the user's session (an error word).
  std::function<common::Result<ProcessList>(std::string_view path)> find_instances;
  // Asks the processes' windows to close; true when any request was posted.
  std::function<bool(const ProcessList&)> close_windows;
  // Waits for one process to end, at most the given time.
  std::function<platform::WaitResult(platform::ProcessHandle&, std::chrono::milliseconds)> wait;
  // Starts the program at `path` again, not waiting for it: "restartManually" when the path has
  // no folder, "reopenFailed" when it cannot be started.
  std::function<common::Status(std::string_view path)> start;
  const common::Clock* clock = &common::SystemClock::instance();
};

RestartSystem system_restart_system();

// Closes, waits for and restarts the application; nothing when done or cancelled, else an error
// word. The handles of `processes` are closed on every way out.
std::optional<std::string> restart_apps(const std::string& chosen_path, ProcessList processes,
                                        const RestartCancel& cancel, const RestartSystem& system);

// Whether a state reply still routes the validated path outside the tunnel: country routing on,
// nothing pending, and the path among its apps.
bool restart_still_routed(const common::json::Value& state, std::string_view validated_path);

// The folder part of a Windows program path (before its last "\\" or "/"), nothing when it has
// none.
std::optional<std::string> program_folder_text(std::string_view path);

// The platform's own parts of the restart.
std::optional<bool> platform_process_elevated();
common::Status platform_start_program(std::string_view path);

}  // namespace ovrim::features
