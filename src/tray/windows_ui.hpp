#pragma once
// The shell's three windows and their bookkeeping: the main popover beside the tray icon, hidden
// when it loses focus; the settings and welcome windows built on demand and shown once their page
// has fitted them (or after a while); the end of the onboarding; window events and tray clicks;
// and fitting a window to its page's content. Every placement goes through the window model and
// the arithmetic of window_geometry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "shell/window_host.hpp"

namespace ovrim::tray {

// The built-in windows, sizes in logical pixels.
struct WindowDefinition {
  shell::WindowConfig config;
  bool created_at_start = false;
  bool transparent = false;
  bool centred = false;
  bool minimizable = true;
  bool on_all_desktops = false;
  bool shadow = true;
};
const std::vector<WindowDefinition>& built_in_windows();
const WindowDefinition* find_window_definition(std::string_view label);

// An on-demand window is shown at the latest this long after it was opened.
inline constexpr std::chrono::seconds kRevealDelay{5};
// A tray click this soon after the popover lost its focus does not open it again.
inline constexpr std::chrono::milliseconds kBlurClickGuard{350};

struct UiDeps {
  shell::WindowHost* host = nullptr;
  const common::Clock* clock = &common::SystemClock::instance();
  bool windows10 = false;
  // Runs a task that may block, off the event loop (building a window).
  std::function<void(std::function<void()>)> spawn_blocking;
  // Runs a task off the event loop once the delay has passed.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> run_after;
  // Sends the last rendered state to the pages.
  std::function<void()> emit_state;
  // Asks the state loop for a new state at once.
  std::function<void()> wake_refresh;
  // Tells the host of a user interaction; the outcome is dropped.
  std::function<void(std::string_view action, std::string_view placement)> record_interaction;
  // Starts the task that tells the host the onboarding was left.
  std::function<void()> cancel_onboarding;
  // Prepares the webview of a window that was just built.
  std::function<void(std::string_view label)> on_webview_created;
};

class Ui {
 public:
  explicit Ui(UiDeps deps) : deps_(std::move(deps)) {}

  // True when "main", "settings" or "welcome" exists and is visible.
  bool ui_visible() const;

  // What a launch, a second launch or the tray shows: the welcome window while the onboarding
  // runs, else the main popover.
  void show_main_surface();
  void show_main_window();
  void hide_main_window();
  void hide_main_surface(std::string_view label);
  void position_main_window(double width, double height);
  void open_window(std::string_view label);
  common::Status keep_in_work_area(std::string_view label);
  void forget_window(std::string_view label);
  void finish_onboarding();
  void record_onboarding_result();

  void on_window_event(const shell::WindowEvent& event);
  void on_tray_click(const shell::TrayClick& click);

  // The page command's body once the caller has been checked: "null", "forbidden" for a height
  // that is not finite, or the framework's error.
  common::Result<std::string> fit_window(std::string_view label, double height);

  // The onboarding's share of a rendered state (phase not "loading"): true when the welcome
  // window is to be opened.
  bool advance_onboarding(std::string_view phase, bool remote_update_required, bool setup_complete);

  struct Onboarding {
    int stage = 0;
    bool connected = false;
    std::string last_phase;
  };
  Onboarding onboarding() const;
  bool onboarding_connected() const;
  bool main_shown() const { return main_shown_.load(); }
  bool welcome_frameless() const;
  std::size_t pending_reveals() const;

 private:
  struct Pending {
    std::string label;
    common::Clock::MonotonicTime opened_at;
  };

  void create_window(const std::string& label, common::Clock::MonotonicTime opened_at);
  void reveal_window_later(const std::string& label, common::Clock::MonotonicTime opened_at);
  // Centres (unless told not to), shows and focuses an on-demand window; then the pages get the
  // state and the loop is woken.
  void reveal(std::string_view label, bool centre);
  void emit_and_wake();
  bool take_pending(std::string_view label, std::optional<common::Clock::MonotonicTime> opened_at);

  UiDeps deps_;
  mutable std::mutex pending_mutex_;
  std::vector<Pending> pending_reveal_;
  mutable std::mutex creating_mutex_;
  std::vector<std::string> creating_;
  mutable std::mutex click_mutex_;
  std::optional<shell::PhysicalRect> last_tray_click_rect_;
  mutable std::mutex blur_mutex_;
  std::optional<common::Clock::MonotonicTime> main_blurred_at_;
  mutable std::mutex onboarding_mutex_;
  Onboarding onboarding_;
  std::atomic<bool> main_shown_{false};
  mutable std::mutex frame_mutex_;
  bool welcome_frameless_ = false;
};

}  // namespace ovrim::tray
