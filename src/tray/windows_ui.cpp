/*
 * Decides when the popover, settings and welcome windows are built, placed, shown and hidden.
 * open_window queues a hidden build and notes a pending reveal; the page's first fit, the timer or
 * a late second opening takes that note, and whoever takes it shows the window. The onboarding
 * stage, moved on by advance_onboarding, picks between welcome window and popover in
 * show_main_surface. The mutexes are not recursive, so a method must release one before it calls
 * another method that locks it.
 */
#include "tray/windows_ui.hpp"

#include <algorithm>
#include <cmath>

#include "tray/window_geometry.hpp"

namespace ovrim::tray {

namespace {

shell::WindowConfig make_config(std::string label, std::string title, double width, double height,
                                bool decorations, bool always_on_top) {
  shell::WindowConfig c;
  c.label = std::move(label);
  c.page = "/index.html";
  c.title = std::move(title);
  c.size = {width, height};
  // Created hidden, so that a window can be placed and fitted before it is first seen.
  c.visible = false;
  c.decorations = decorations;
  c.resizable = false;
  c.always_on_top = always_on_top;
  c.skip_taskbar = true;
  return c;
}

std::vector<WindowDefinition> make_definitions() {
  std::vector<WindowDefinition> out(3);
  out[0].config = make_config("main", "Ovrim VPN", 380, 440, false, true);
  // show_main_window gives up when this window is absent and does not build it, so it has to exist
  // from the start; the other two are built on demand.
  out[0].created_at_start = true;
  out[0].transparent = true;
  out[0].minimizable = false;
  out[0].on_all_desktops = true;
  out[1].config = make_config("settings", "Ovrim VPN Settings", 720, 420, true, false);
  out[1].centred = true;
  out[2].config = make_config("welcome", "Ovrim VPN", 480, 560, true, false);
  out[2].transparent = true;
  out[2].centred = true;
  return out;
}

bool visible(const shell::WindowHost& host, std::string_view label) {
  const auto w = host.window(label);
  return w && w->visible;
}

}  // namespace

const std::vector<WindowDefinition>& built_in_windows() {
  // Built on first use and kept until the program ends, so the pointers from
  // find_window_definition stay valid.
  static const std::vector<WindowDefinition> kWindows = make_definitions();
  return kWindows;
}

const WindowDefinition* find_window_definition(std::string_view label) {
  for (const auto& d : built_in_windows())
    if (d.config.label == label) return &d;
  return nullptr;
}

bool Ui::ui_visible() const {
  for (std::string_view label : {"main", "settings", "welcome"})
    if (visible(*deps_.host, label)) return true;
  return false;
}

void Ui::emit_and_wake() {
  if (deps_.emit_state) deps_.emit_state();
  if (deps_.wake_refresh) deps_.wake_refresh();
}

void Ui::show_main_surface() {
  bool welcome = false;
  {
    // The lock ends before open_window, which may ask onboarding_connected for the same mutex and
    // would then deadlock.
    std::lock_guard lock(onboarding_mutex_);
    welcome = onboarding_.stage == 1 && !onboarding_.connected;
  }
  if (welcome) {
    open_window("welcome");
    return;
  }
  finish_onboarding();
  show_main_window();
}

void Ui::show_main_window() {
  auto& host = *deps_.host;
  const auto w = host.window("main");
  if (!w) return;
  // position_main_window takes logical pixels: 570 × 660 physical at scale 1.5 gives 380 × 440.
  // Without a usable scale the window is shown where it stands.
  if (w->scale > 0) {
    position_main_window(w->inner_size.width / w->scale, w->inner_size.height / w->scale);
  }
  main_shown_.store(true);
  if (!host.show("main")) {
    main_shown_.store(false);
    return;
  }
  (void)host.set_focus("main");
  emit_and_wake();
}

void Ui::hide_main_window() {
  if (deps_.host->window("main")) hide_main_surface("main");
}

void Ui::hide_main_surface(std::string_view label) {
  if (!visible(*deps_.host, label)) return;
  if (!deps_.host->hide(label)) return;
  // exchange reads and clears the flag in one step, so one showing is reported as closed at most
  // once, even if two events try to hide it.
  if (main_shown_.exchange(false) && deps_.record_interaction)
    deps_.record_interaction("vpn.view.close", "connection");
}

void Ui::position_main_window(double width, double height) {
  auto& host = *deps_.host;
  const auto monitors = host.monitors();
  PopoverPlacement p;
  p.anchor = host.tray_rect();
  // The tray's own rectangle comes first, then the icon's place at the last click; with neither,
  // the anchor stays empty.
  if (!p.anchor) {
    std::lock_guard lock(click_mutex_);
    p.anchor = last_tray_click_rect_;
  }
  p.monitors = monitors;
  if (const auto primary = host.monitor_at({0, 0}); primary && *primary < monitors.size())
    p.primary = monitors[*primary];
  p.windows10 = deps_.windows10;
  p.width = width;
  p.height = height;
  if (const auto position = popover_position(p)) (void)host.set_outer_position("main", *position);
}

bool Ui::take_pending(std::string_view label,
                      std::optional<common::Clock::MonotonicTime> opened_at) {
  std::lock_guard lock(pending_mutex_);
  // Finding and erasing happen under one lock, so a single caller wins the reveal. With a time,
  // only that very opening counts: a timer from an opening at 0 s leaves alone the entry of a
  // window closed and opened anew at 3 s.
  const auto it = std::find_if(pending_reveal_.begin(), pending_reveal_.end(), [&](const auto& p) {
    return p.label == label && (!opened_at || p.opened_at == *opened_at);
  });
  if (it == pending_reveal_.end()) return false;
  pending_reveal_.erase(it);
  return true;
}

void Ui::reveal(std::string_view label, bool centre) {
  auto& host = *deps_.host;
  if (centre) {
    (void)host.center(label);
    (void)keep_in_work_area(label);
  }
  (void)host.show(label);
  (void)host.set_focus(label);
  emit_and_wake();
}

// An existing window is raised, unless its first reveal is pending and younger than kRevealDelay:
// opened at 0 s, a call at 4 s does nothing, one at 6 s takes over the reveal, centres and shows
// it. A missing window gets a pending entry and a queued build.
void Ui::open_window(std::string_view label) {
  auto& host = *deps_.host;
  const auto now = deps_.clock->monotonic_now();
  if (host.window(label)) {
    std::optional<common::Clock::MonotonicTime> opened_at;
    {
      std::lock_guard lock(pending_mutex_);
      for (const auto& p : pending_reveal_)
        if (p.label == label) opened_at = p.opened_at;
    }
    if (opened_at && now - *opened_at < kRevealDelay) return;  // its reveal is under way
    if (opened_at) {
      take_pending(label, opened_at);
      if (!(label == "welcome" && onboarding_connected())) {
        (void)host.center(label);
        (void)keep_in_work_area(label);
      }
    }
    (void)host.unminimize(label);
    (void)host.show(label);
    (void)host.set_focus(label);
    emit_and_wake();
    return;
  }
  {
    // While a build is queued or running, the host may not know the window yet; this list keeps a
    // second build from starting.
    std::lock_guard lock(creating_mutex_);
    if (std::find(creating_.begin(), creating_.end(), label) != creating_.end()) return;
    creating_.emplace_back(label);
  }
  {
    std::lock_guard lock(pending_mutex_);
    // Leaves at most one entry per label. The new one must be in place before the build starts,
    // since the page's first fit looks for it.
    std::erase_if(pending_reveal_, [&](const auto& p) { return p.label == label; });
    pending_reveal_.push_back({std::string(label), now});
  }
  // The label is copied because the view may not outlive the call. The task also holds this, so
  // the Ui must outlive queued builds and timers.
  deps_.spawn_blocking([this, label = std::string(label), now] { create_window(label, now); });
}

void Ui::create_window(const std::string& label, common::Clock::MonotonicTime opened_at) {
  auto& host = *deps_.host;
  const auto* definition = find_window_definition(label);
  bool built = false;
  if (definition != nullptr && host.create_window(definition->config)) {
    built = true;
    if (deps_.on_webview_created) deps_.on_webview_created(label);
    if (deps_.windows10 || !definition->shadow) (void)host.set_shadow(label, false);
    if (definition->centred) (void)host.center(label);
  }
  if (built) {
    deps_.run_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRevealDelay),
                    [this, label, opened_at] { reveal_window_later(label, opened_at); });
  } else {
    take_pending(label, opened_at);
  }
  // Done last, so that the label stays blocked until the window exists or the build has failed.
  std::lock_guard lock(creating_mutex_);
  std::erase(creating_, label);
}

void Ui::reveal_window_later(const std::string& label, common::Clock::MonotonicTime opened_at) {
  if (!take_pending(label, opened_at)) return;  // revealed meanwhile, or opened anew
  if (!deps_.host->window(label)) return;
  reveal(label, !(label == "welcome" && onboarding_connected()));
}

// Moves the window only when position_in_work_area gives a new position. An unknown monitor counts
// as success without a move; a missing window or a failed move is an error.
common::Status Ui::keep_in_work_area(std::string_view label) {
  auto& host = *deps_.host;
  const auto w = host.window(label);
  if (!w) return common::make_error("not_found");
  if (!w->monitor) return {};
  const auto monitors = host.monitors();
  if (*w->monitor >= monitors.size()) return {};
  const auto moved = position_in_work_area(w->outer_position, w->outer_size, w->scale,
                                           monitors[*w->monitor].work_area);
  if (!moved) return {};
  return host.set_outer_position(label, *moved);
}

// Clears the bookkeeping, not the window itself, so that the next open_window can build again. A
// second call finds nothing left to clear.
void Ui::forget_window(std::string_view label) {
  {
    std::lock_guard lock(pending_mutex_);
    std::erase_if(pending_reveal_, [&](const auto& p) { return p.label == label; });
  }
  {
    std::lock_guard lock(creating_mutex_);
    std::erase(creating_, label);
  }
  // The next welcome window is built with its frame. A leftover true would make fit_window take
  // the frame for gone and skip set_decorations.
  if (label == "welcome") {
    std::lock_guard lock(frame_mutex_);
    welcome_frameless_ = false;
  }
}

void Ui::record_onboarding_result() {
  std::lock_guard lock(onboarding_mutex_);
  // Only a running onboarding is reported, and stage 2 then keeps a second call silent. The
  // callback runs under onboarding_mutex_, so it must not call methods that lock it, such as
  // onboarding_connected.
  if (onboarding_.stage == 1 && deps_.record_interaction) {
    deps_.record_interaction(
        onboarding_.connected ? "vpn.onboarding.finish" : "vpn.onboarding.dismiss", "onboarding");
  }
  onboarding_.stage = 2;
}

void Ui::finish_onboarding() {
  if (!onboarding_connected()) return;
  record_onboarding_result();
  auto& host = *deps_.host;
  if (!host.window("welcome")) return;
  host.emit("onboarding-dismissed", "null");
  forget_window("welcome");
  (void)host.destroy_window("welcome");
}

void Ui::on_window_event(const shell::WindowEvent& event) {
  const std::string& label = event.label;
  if (label != "main" && label != "settings" && label != "welcome") return;
  switch (event.kind) {
    case shell::WindowEventKind::kCloseRequested:
      if (label == "main") {
        if (event.prevent_close != nullptr) *event.prevent_close = true;
        hide_main_surface(label);
      } else if (label == "welcome") {
        record_onboarding_result();
        deps_.host->emit("onboarding-dismissed", "null");
        if (deps_.cancel_onboarding) deps_.cancel_onboarding();
        forget_window(label);
      } else {
        forget_window(label);
      }
      break;
    case shell::WindowEventKind::kDestroyed:
      forget_window(label);
      break;
    case shell::WindowEventKind::kFocused:
      if (deps_.emit_state) deps_.emit_state();
      break;
    case shell::WindowEventKind::kBlurred:
      // A blur that follows a hide by tray click finds the popover hidden and sets no time, so the
      // next click may open it at once.
      if (label == "main" && visible(*deps_.host, label)) {
        hide_main_surface(label);
        std::lock_guard lock(blur_mutex_);
        main_blurred_at_ = deps_.clock->monotonic_now();
      }
      break;
    case shell::WindowEventKind::kPageLoaded:
      break;
  }
}

void Ui::on_tray_click(const shell::TrayClick& click) {
  if (click.button != shell::TrayButton::kLeft) return;
  {
    std::lock_guard lock(click_mutex_);
    last_tray_click_rect_ = click.icon_rect;
  }
  const auto w = deps_.host->window("main");
  if (!w) return;
  if (w->visible) {
    hide_main_window();
    return;
  }
  std::optional<common::Clock::MonotonicTime> blurred;
  {
    std::lock_guard lock(blur_mutex_);
    blurred = main_blurred_at_;
  }
  // Clicking the icon can first take the focus, and that blur hides the popover; without the guard
  // the same click would open it again. At 349 ms a click is ignored, from 350 ms on it opens.
  if (blurred && deps_.clock->monotonic_now() - *blurred < kBlurClickGuard) return;
  finish_onboarding();
  show_main_window();
}

common::Result<std::string> Ui::fit_window(std::string_view label, double height) {
  if (!std::isfinite(height)) return common::make_error("forbidden");
  auto& host = *deps_.host;
  const FitRole role = label == "main"      ? FitRole::kMain
                       : label == "welcome" ? FitRole::kWelcome
                                            : FitRole::kSettings;
  const bool compact = role == FitRole::kWelcome && onboarding_connected();
  // Taken before the frame changes, because recentre needs the old outer box.
  const auto before = host.window(label);
  if (!before) return common::make_error("not_found");
  bool frame_changed = false;
  if (role == FitRole::kWelcome) {
    // Held across set_decorations so that flag and frame change together; a failed call leaves the
    // flag alone and the next fit tries again.
    std::lock_guard lock(frame_mutex_);
    if (compact != welcome_frameless_) {
      if (auto st = host.set_decorations(label, !compact); !st) return st.error();
      welcome_frameless_ = compact;
      frame_changed = true;
    }
  }
  // Read again because dropping or restoring the frame can change the sizes. The negated test also
  // turns away a scale that is NaN.
  const auto now = host.window(label);
  if (!now || !(now->scale > 0)) return common::make_error("not_found");
  FitInput in;
  in.role = role;
  in.requested_height = height;
  in.windows10 = deps_.windows10;
  in.compact = compact;
  in.scale = now->scale;
  in.inner = now->inner_size;
  in.frame_height = std::max(
      static_cast<double>(now->outer_size.height) - static_cast<double>(now->inner_size.height),
      0.0);
  const auto monitors = host.monitors();
  if (now->monitor && *now->monitor < monitors.size())
    in.work_area = monitors[*now->monitor].work_area;
  if (const auto* d = find_window_definition("main")) in.main_width = d->config.size.width;
  if (const auto* d = find_window_definition("welcome")) in.welcome_width = d->config.size.width;
  const FitResult fit = fit_size(in);

  // Keeps the old centre: a 720 × 795 box shrinking to 510 × 450 moves right by (720 − 510) / 2 =
  // 105 and down by (795 − 450) / 2, 172 in whole pixels. A compact window has no frame, so 0 is
  // passed for it.
  const auto recentre = [&]() -> common::Status {
    const auto position =
        recentred_position(before->outer_position, before->outer_size, fit.width, fit.height,
                           in.scale, compact ? 0 : in.frame_height, in.work_area);
    return host.set_outer_position(label, position);
  };
  common::Status moved;
  if (fit.resize) {
    if (auto st = host.set_size(label, {fit.width, fit.height}); !st) return st.error();
    if (role == FitRole::kMain) {
      position_main_window(fit.width, fit.height);
    } else if (role == FitRole::kWelcome && (frame_changed || compact)) {
      moved = recentre();
    } else {
      moved = keep_in_work_area(label);
    }
  } else if (role == FitRole::kWelcome && frame_changed) {
    moved = recentre();
  } else if (role != FitRole::kMain) {
    moved = keep_in_work_area(label);
  }
  if (!moved) return moved.error();
  // A resized page shows the last state at once and asks for a fresh one.
  if (fit.resize) emit_and_wake();

  // No time is given, so the fit takes whatever opening is pending for the label, and the timer
  // later finds nothing to do.
  if (take_pending(label, std::nullopt)) {
    if (!compact) {
      if (auto st = host.center(label); !st) return st.error();
      if (auto st = keep_in_work_area(label); !st) return st.error();
    }
    if (auto st = host.show(label); !st) return st.error();
    if (auto st = host.set_focus(label); !st) return st.error();
    emit_and_wake();
  }
  return std::string("null");
}

// Stage 0 is not begun, 1 running, 2 over. True comes back just on the step from 0 to 1, so
// repeated states do not reopen the window.
bool Ui::advance_onboarding(std::string_view phase, bool remote_update_required,
                            bool setup_complete) {
  std::lock_guard lock(onboarding_mutex_);
  auto& o = onboarding_;
  o.connected = phase == "connected" && !remote_update_required;
  // A fresh sign-out restarts even a finished onboarding: connected, then signedOut goes to 0 and
  // on to 1. Falling back from signingIn to signedOut does not, so a dismissed window stays
  // closed.
  if (phase == "signedOut" && o.last_phase != "signedOut" && o.last_phase != "signingIn")
    o.stage = 0;
  o.last_phase = std::string(phase);
  const int g = o.stage;
  if (g == 2) return false;
  if (phase == "signedOut" || phase == "signingIn") {
    o.stage = 1;
    return g == 0;
  }
  if (phase == "setup" || phase == "access") {
    if (g == 0 && !setup_complete) {
      o.stage = 1;
      return true;
    }
    return false;
  }
  if (phase == "restarting" || phase == "uninstalled") o.stage = 0;
  return false;
}

Ui::Onboarding Ui::onboarding() const {
  std::lock_guard lock(onboarding_mutex_);
  return onboarding_;
}

bool Ui::onboarding_connected() const {
  std::lock_guard lock(onboarding_mutex_);
  return onboarding_.connected;
}

bool Ui::welcome_frameless() const {
  std::lock_guard lock(frame_mutex_);
  return welcome_frameless_;
}

std::size_t Ui::pending_reveals() const {
  std::lock_guard lock(pending_mutex_);
  return pending_reveal_.size();
}

}  // namespace ovrim::tray
