/*
 * Reports where a slow start is waiting. A thread pauses on the timer, writes the innermost wait
 * marker as a stage line, and repeats this for a fixed list of pauses; stopping the timer cuts a
 * pause short so the thread can be joined.
 */
#include "routing_core/startup_watchdog.hpp"

namespace ovrim::routing_core {

std::string_view startup_wait_stage(const engine::WaitMarkers& markers) {
  using engine::WaitPoint;
  const auto point = markers.innermost();
  if (!point) return "coreWaitOther";
  switch (*point) {
    case WaitPoint::kDriverLoad:
      return "coreWaitDriverLoad";
    case WaitPoint::kAdapter:
      return "coreWaitAdapter";
    case WaitPoint::kTunSession:
      return "coreWaitTunSession";
    case WaitPoint::kDnsConfig:
      return "coreWaitDnsConfig";
    case WaitPoint::kTunConfig:
      return "coreWaitTunConfig";
    case WaitPoint::kTunStart:
      return "coreWaitTunStart";
    case WaitPoint::kWireGuard:
      return "coreWaitWireguard";
    case WaitPoint::kNetwork:
      return "coreWaitNetwork";
  }
  return "coreWaitOther";
}

bool SteadyWatchdogTimer::pause(std::chrono::seconds d) {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + d;
  // True when the time ran out, false when stopped. The flag is never cleared, so later pauses
  // return false at once.
  return !cv_.wait_until(lock, until, [this] { return stopped_; });
}

void SteadyWatchdogTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

StartupWatchdog::StartupWatchdog(LineOutput& out, const engine::WaitMarkers& markers,
                                 std::unique_ptr<WatchdogTimer> timer)
    : out_(out), markers_(markers), timer_(std::move(timer)) {}

StartupWatchdog::~StartupWatchdog() { stop(); }

void StartupWatchdog::start() {
  // The thread uses `this`, so the watchdog must stay in place until stop() has joined it.
  thread_ = std::thread([this] {
    for (const auto pause : kWatchdogPauses) {
      if (!timer_->pause(pause)) return;
      out_.write_line(stage_line(startup_wait_stage(markers_)));
    }
  });
}

void StartupWatchdog::stop() {
  // The timer goes first, or the join would wait out the current pause. Repeated calls are
  // harmless.
  timer_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ovrim::routing_core
