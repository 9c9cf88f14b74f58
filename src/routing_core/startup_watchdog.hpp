#pragma once
// The start-up watchdog: while the engine starts, it reports where the start is waiting at 5, 15
// and 45 s, read from the markers the engine's long operations set. It never changes a deadline;
// the service's own applies. Only one fixed token per check is written.

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "engine/core/wait_points.hpp"
#include "routing_core/status_lines.hpp"

namespace ovrim::routing_core {

// Pauses between the checks: 5 s, then 10 s, then 30 s.
inline constexpr std::array<std::chrono::seconds, 3> kWatchdogPauses{
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30)};

// The wait token for the deepest operation under way, "coreWaitOther" when none is known.
std::string_view startup_wait_stage(const engine::WaitMarkers& markers);

// How the watchdog waits. `pause` returns false when `stop` was called (at once, or during the
// pause); `stop` is safe from any thread.
class WatchdogTimer {
 public:
  virtual ~WatchdogTimer() = default;
  virtual bool pause(std::chrono::seconds d) = 0;
  virtual void stop() = 0;
};

// Pauses on the monotonic clock.
class SteadyWatchdogTimer final : public WatchdogTimer {
 public:
  bool pause(std::chrono::seconds d) override;
  void stop() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class StartupWatchdog {
 public:
  StartupWatchdog(LineOutput& out, const engine::WaitMarkers& markers,
                  std::unique_ptr<WatchdogTimer> timer);
  ~StartupWatchdog();
  StartupWatchdog(const StartupWatchdog&) = delete;
  StartupWatchdog& operator=(const StartupWatchdog&) = delete;

  // Starts the checks on a thread of their own (`watchStartup`).
  void start();
  // Stops the checks and waits until the thread has ended; a check under way writes its line first.
  void stop();

 private:
  LineOutput& out_;
  const engine::WaitMarkers& markers_;
  std::unique_ptr<WatchdogTimer> timer_;
  std::thread thread_;
};

}  // namespace ovrim::routing_core
