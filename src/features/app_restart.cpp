/*
 * Carries out an application restart and keeps the slot that leads up to it. begin_restart hands
 * out a prepared value and leaves the cancel flag in the slot; restart_apps then closes the
 * windows, waits, searches for instances again and starts the program. One atomic flag serves both
 * sides: a cancel sets it, and restart_apps sets it with an exchange just before the start, so
 * whichever comes first wins. Every system call goes through RestartSystem, which lets the same
 * steps run on a replacement.
 */
#include "features/app_restart.hpp"

#include <algorithm>

#include "platform/app/running_app.hpp"

namespace ovrim::features {

RestartCancel make_restart_cancel() { return std::make_shared<std::atomic<bool>>(false); }

SlotContent AppRestartSlot::exchange(SlotContent replacement) {
  const std::lock_guard lock(mutex_);
  std::swap(content_, replacement);
  return replacement;  // the caller drops it outside the lock
}

std::optional<SlotPrepared> AppRestartSlot::begin_restart(const RestartCancel& cancel) {
  SlotContent taken;
  std::optional<SlotPrepared> prepared;
  {
    const std::lock_guard lock(mutex_);
    // Idle goes in first, so a selected or restarting slot needs no branch of its own. A taken
    // SlotRestarting loses its share of the flag without setting it.
    taken = std::exchange(content_, SlotIdle{});
    if (auto* p = std::get_if<SlotPrepared>(&taken)) {
      prepared = std::move(*p);
      content_ = SlotRestarting{cancel};
    }
  }
  return prepared;  // whatever else was taken is dropped here, outside the lock
}

std::size_t AppRestartSlot::holds() const {
  const std::lock_guard lock(mutex_);
  return content_.index();
}

namespace {

// Waits for each process to end, in slices that a cancel interrupts; nothing when all ended, the
// word "cancelled" (never shown) when stopped, else an error word.
std::optional<std::string> wait_for_processes(ProcessList& processes, const RestartCancel& cancel,
                                              const RestartSystem& system) {
  // One deadline covers the whole list: if the first process takes 100 s to end, the others have
  // 20 s left together.
  const auto deadline = system.clock->monotonic_now() + kRestartCloseTimeout;
  for (auto& process : processes) {
    for (;;) {
      if (cancel->load()) return std::string("cancelled");
      const auto remaining =
          std::max(deadline - system.clock->monotonic_now(), std::chrono::steady_clock::duration{});
      // The cast drops fractions, so 49.5 ms left gives a slice of 49 ms and half a millisecond
      // gives 0.
      const auto slice = std::min<std::chrono::milliseconds>(
          kRestartWaitSlice, std::chrono::duration_cast<std::chrono::milliseconds>(remaining));
      const auto waited = system.wait(process.handle, slice);
      if (waited.outcome == platform::WaitOutcome::kEnded) break;
      if (waited.outcome != platform::WaitOutcome::kTimedOut) {
        return std::string(kRestartWaitFailed);
      }
      // The remainder was measured before the wait, so a timeout is reported only after a wait
      // that began with no time left. A process that ended right at the deadline still counts as
      // ended.
      if (remaining == std::chrono::steady_clock::duration{}) {
        return std::string(kRestartCloseTimeoutWord);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> restart_apps(const std::string& chosen_path, ProcessList processes,
                                        const RestartCancel& cancel, const RestartSystem& system) {
  const auto elevated = system.elevated();
  // An unreadable elevation counts as elevated, and both are refused before any window is touched.
  if (!elevated || *elevated) return std::string(kRestartManually);
  if (cancel->load()) return std::nullopt;
  if (!system.close_windows(processes)) {
    // No request was posted, so there is nothing to wait for. The old handles are released first,
    // then a new search tells a program that has exited from one that still runs.
    processes.clear();
    auto again = system.find_instances(chosen_path);
    if (!again) return again.code();
    if (!again->empty()) return std::string(kRestartManually);
    return std::nullopt;
  }
  if (auto stopped = wait_for_processes(processes, cancel, system)) {
    if (*stopped == "cancelled") return std::nullopt;
    return stopped;
  }
  processes.clear();
  auto again = system.find_instances(chosen_path);
  if (!again) return std::string(kRestartScanFailed);
  // It started again by itself, or another copy runs: not a second time.
  if (!again->empty()) return std::nullopt;
  // From here on a cancel changes nothing.
  if (cancel->exchange(true)) return std::nullopt;
  if (auto started = system.start(chosen_path); !started) return started.code();
  return std::nullopt;
}

// Only a boolean true counts as pending, while country routing must be present and a boolean true.
// Paths are compared byte for byte, so a different letter case does not match.
bool restart_still_routed(const common::json::Value& state, std::string_view validated_path) {
  if (!state.is_object()) return false;
  const auto* pending = state.find("routingPending");
  if (pending != nullptr && pending->is_bool() && pending->as_bool()) return false;
  const auto* country = state.find("countryRouting");
  if (country == nullptr || !country->is_bool() || !country->as_bool()) return false;
  const auto* apps = state.find("apps");
  if (apps == nullptr || !apps->is_array() || apps->as_array().empty()) return false;
  return std::any_of(apps->as_array().begin(), apps->as_array().end(), [&](const auto& app) {
    const auto* path = app.find("path");
    return path != nullptr && path->is_string() && path->as_string() == validated_path;
  });
}

std::optional<std::string> program_folder_text(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // "C:\app.exe" lies in "C:\", not in the drive-relative "C:".
  const bool drive_root = at == 2 && path[1] == ':';
  // "C:\Apps\a.exe" has its last separator at 7 and gives "C:\Apps"; "C:\a.exe" has it at 2 and
  // keeps three characters.
  return std::string(path.substr(0, drive_root ? at + 1 : at));
}

RestartSystem system_restart_system() {
  RestartSystem system;
  system.elevated = platform_process_elevated;
  system.find_instances = [](std::string_view path) { return platform::restart_app(path); };
  system.close_windows = platform::close_app_windows;
  system.wait = [](platform::ProcessHandle& handle, std::chrono::milliseconds timeout) {
    return handle.wait(timeout);
  };
  system.start = platform_start_program;
  return system;
}

}  // namespace ovrim::features
