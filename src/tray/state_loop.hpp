#pragma once
// The state loop: asks the host for its state over and over, every 2 seconds while a window is
// visible or something is in transition and every 15 seconds otherwise, and hands each answer to
// the rendering. The first answer that is no longer "loading" opens the first window, unless the
// program was started in the background. Window operations wake the loop through its refresh
// signal for an immediate new request.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "tray/quit.hpp"

namespace ovrim::tray {

// A wake-up with room for one stored signal: a wake while nobody waits is kept (a second one adds
// nothing) and ends the next wait at once.
class RefreshSignal {
 public:
  void wake();
  // Waits until woken or `limit` has passed; true when woken.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
};

inline constexpr std::chrono::seconds kFastPause{2};
inline constexpr std::chrono::seconds kSlowPause{15};

// The pause before the next request, from the last state received (none yet: fast) and whether a
// window is visible now.
std::chrono::seconds choose_pause(const std::optional<common::json::Value>& last_state,
                                  bool ui_visible);

// Sends one host request and waits for its reply or its failure.
common::Result<common::json::Value> wait_for_host(const HostCall& host_call,
                                                  common::json::Value request);

// {"operation":"status","uiVisible":v}
common::json::Value status_request(bool ui_visible);

struct StateLoopDeps {
  HostCall host_call;
  std::function<bool()> ui_visible;
  std::function<void(const common::json::Value&)> render_state;
  std::function<void()> show_main_surface;
  std::shared_ptr<RefreshSignal> refresh;
  // Waits for the pause or the refresh signal; the signal's own wait when unset.
  std::function<void(std::chrono::milliseconds)> wait;
  bool show_on_first = true;
};

class StateLoop {
 public:
  explicit StateLoop(StateLoopDeps deps) : deps_(std::move(deps)) {}

  // One request, its rendering and the first-window rule; answers the pause that follows.
  std::chrono::seconds pass();
  // Passes and pauses for as long as the process lives.
  [[noreturn]] void run();

  bool first_pending() const { return first_pending_; }

 private:
  StateLoopDeps deps_;
  bool first_pending_ = true;
  std::optional<common::json::Value> last_state_;
};

}  // namespace ovrim::tray
