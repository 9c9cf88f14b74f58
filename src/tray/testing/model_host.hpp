/*
 * Stands in for a native window host by keeping windows in a map and applying each operation to a
 * snapshot there. Production code calls the overridden methods; the test sets the public failure
 * switches beforehand and reads the public records afterwards. One mutex guards the windows,
 * records and switches, while tasks go to an event loop that runs on its own thread between
 * start_loop and stop_loop. The monitor list is fixed at construction and is read without the
 * lock.
 */
#pragma once
// A window host for the tray's tests on both builds: the window, monitor and tray model of a
// native host, held in memory, with a real event loop on a thread of its own. Every tray, toast
// and menu change is recorded; a test can make the next text or icon changes fail.

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "shell/event_loop.hpp"
#include "shell/window_host.hpp"

namespace ovrim::tray::testing {

class ModelHost final : public shell::WindowHost {
 public:
  // The default is one 1920x1080 monitor at scale 1, whose work area is 40 pixels shorter, as with
  // a taskbar at the bottom.
  explicit ModelHost(std::vector<shell::Monitor> monitors =
                         {{"primary", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0}})
      : monitors_(std::move(monitors)) {}
  // The thread must be joined before the members go, since destroying a joinable std::thread ends
  // the program.
  ~ModelHost() override { stop_loop(); }

  // Runs the event loop on a thread of its own.
  void start_loop() {
    // Returns once an empty task has run on the loop, so a test can post work or ask for the main
    // thread straight away.
    loop_thread_ = std::thread([this] { loop_.run(); });
    while (!loop_.run_and_wait([] {})) std::this_thread::yield();
  }
  // Harmless to repeat or to call without start_loop: a thread that was not started or is already
  // joined is not joinable. A test can therefore stop the loop early and leave the destructor
  // nothing to do.
  void stop_loop() {
    if (!loop_thread_.joinable()) return;
    loop_.stop(0);
    loop_thread_.join();
  }

  int run() override { return loop_.run(); }
  // Only notes the code; the loop goes on until stop_loop, so a test can look at what follows an
  // exit request.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  bool run_on_main_thread(std::function<void()> task) override {
    return loop_.run_and_wait(std::move(task));
  }
  bool on_main_thread() const override { return loop_.on_loop_thread(); }

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    emits.emplace_back(event, payload);
  }

  // Sizes come in logical units and are stored in physical pixels. At scale 1.5 with a
  // frame_height of 30, a decorated 800x600 window gets an inner size of 1200x900 and an outer
  // size of 1200x930. An existing label is overwritten.
  common::Status create_window(const shell::WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    if (fail_create) return common::make_error("window_failed");
    shell::WindowSnapshot s;
    s.label = config.label;
    s.url = "https://app.local/index.html";
    s.title = config.title;
    s.visible = config.visible;
    s.decorations = config.decorations;
    // New windows start on the first monitor, or on none at scale 1 when the list is empty.
    s.monitor = monitors_.empty() ? std::nullopt : std::optional<std::size_t>(0);
    s.scale = monitors_.empty() ? 1.0 : monitors_[0].scale;
    s.inner_size = physical(config.size, s.scale);
    s.outer_size = {s.inner_size.width,
                    s.inner_size.height + (config.decorations ? frame_height : 0)};
    windows_[config.label] = s;
    created.push_back(config);
    return {};
  }
  common::Status destroy_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (windows_.erase(std::string(label)) == 0) return common::make_error("not_found");
    return {};
  }
  std::optional<shell::WindowSnapshot> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  std::optional<std::uint64_t> native_window_handle(std::string_view) const override {
    return std::nullopt;
  }
  common::Status show(std::string_view label) override {
    return change(label, [](auto& w) { w.visible = true; });
  }
  common::Status hide(std::string_view label) override {
    return change(label, [](auto& w) { w.visible = false; });
  }
  common::Status unminimize(std::string_view label) override {
    return change(label, [](auto& w) { w.minimized = false; });
  }
  common::Status set_focus(std::string_view label) override {
    return change(label, [](auto& w) { w.focused = true; });
  }
  // Centres the outer size in the work area, not the full monitor. On the default monitor an
  // 800x600 window without a frame lands at x = (1920 - 800) / 2 = 560 and y = (1040 - 600) / 2 =
  // 220. Without a monitor it succeeds but neither moves nor counts.
  common::Status center(std::string_view label) override {
    return change(label, [this](auto& w) {
      if (!w.monitor) return;
      const auto& a = monitors_[*w.monitor].work_area;
      // The sizes are unsigned, so they are cast before subtracting; a window wider than the work
      // area then gets a negative offset instead of a huge one.
      w.outer_position = {a.position.x + (static_cast<std::int32_t>(a.size.width) -
                                          static_cast<std::int32_t>(w.outer_size.width)) /
                                             2,
                          a.position.y + (static_cast<std::int32_t>(a.size.height) -
                                          static_cast<std::int32_t>(w.outer_size.height)) /
                                             2};
      ++centred[w.label];
    });
  }
  common::Status set_title(std::string_view label, std::string_view title) override {
    return change(label, [&](auto& w) { w.title = std::string(title); });
  }
  // The new top-left corner decides the monitor and scale. A corner outside all monitors keeps the
  // previous ones, and the pixel sizes stay as they were even when the scale changes.
  common::Status set_outer_position(std::string_view label, shell::PhysicalPosition p) override {
    const auto monitor = monitor_at(p);
    return change(label, [&](auto& w) {
      w.outer_position = p;
      if (monitor) {
        w.monitor = monitor;
        w.scale = monitors_[*monitor].scale;
      }
      ++moves[w.label];
    });
  }
  common::Status set_size(std::string_view label, shell::LogicalSize size) override {
    return change(label, [&](auto& w) {
      // The frame is taken from the current difference of outer and inner height, so a resize
      // keeps it whatever frame_height says by then.
      const std::uint32_t frame = w.outer_size.height - w.inner_size.height;
      w.inner_size = physical(size, w.scale);
      w.outer_size = {w.inner_size.width, w.inner_size.height + frame};
      ++resizes[w.label];
    });
  }
  common::Status set_decorations(std::string_view label, bool on) override {
    return change(label, [&](auto& w) {
      // An unchanged setting returns early, so the outer height is not worked out again from a
      // frame_height altered since.
      if (w.decorations == on) return;
      w.decorations = on;
      w.outer_size.height = w.inner_size.height + (on ? frame_height : 0);
    });
  }
  common::Status set_shadow(std::string_view label, bool on) override {
    return change(label, [&](auto& w) { w.shadow = on; });
  }

  std::vector<shell::Monitor> monitors() const override { return monitors_; }
  // The right and bottom edges are exclusive: on the default monitor x = 1919 is inside and x =
  // 1920 is not, so side-by-side monitors do not both claim a point. The sums are 64-bit to avoid
  // overflow, and the first match wins.
  std::optional<std::size_t> monitor_at(shell::PhysicalPosition p) const override {
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const auto& r = monitors_[i].rect;
      if (p.x >= r.position.x && p.x < std::int64_t{r.position.x} + r.size.width &&
          p.y >= r.position.y && p.y < std::int64_t{r.position.y} + r.size.height)
        return i;
    }
    return std::nullopt;
  }

  common::Status create_tray(const shell::TrayConfig& config) override {
    std::lock_guard lock(mutex_);
    if (fail_tray) return common::make_error("tray_failed");
    tray = config;
    return {};
  }
  common::Status set_tray_icon(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // A countdown: with fail_icon at 2 the next two calls fail and the third succeeds. Failed
    // calls leave no record, so icon_changes holds successful ones alone.
    if (fail_icon > 0) {
      --fail_icon;
      return common::make_error("icon_failed");
    }
    icon_changes.emplace_back(key);
    if (tray) tray->icon_key = std::string(key);
    return {};
  }
  common::Status set_tray_tooltip(std::string_view tooltip) override {
    std::lock_guard lock(mutex_);
    tooltips.emplace_back(tooltip);
    if (tray) tray->tooltip = std::string(tooltip);
    return {};
  }
  common::Status set_menu_item_text(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    // Stays set once a text change has come from off the loop thread, even if that call then
    // fails, so a test can check it at the end.
    if (!loop_.on_loop_thread()) wrong_thread = true;
    // Failures are counted for each item id. Asking count() first keeps the lookup from adding
    // entries for ids the test did not name.
    if (fail_text.count(std::string(id)) && fail_text[std::string(id)] > 0) {
      --fail_text[std::string(id)];
      return common::make_error("menu_failed");
    }
    text_changes.emplace_back(id, text);
    if (tray)
      for (auto& item : tray->menu)
        if (item.id == id) item.text = std::string(text);
    return {};
  }
  std::optional<shell::PhysicalRect> tray_rect() const override {
    std::lock_guard lock(mutex_);
    return icon_rect;
  }
  // Answers at once on the calling thread with no path, as if the user had cancelled.
  void save_file_dialog(const shell::SaveDialogRequest&,
                        std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void open_file_dialog(const shell::OpenDialogRequest&,
                        std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  common::Status open_url(std::string_view) override { return {}; }
  common::Status show_toast(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    toasts.emplace_back(title, body);
    return {};
  }
  std::string own_origin() const override { return "https://app.local"; }

  // --- the test's view and levers (read them under `lock()` while other threads run) ---
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // Adds or replaces a whole snapshot, for states the operations cannot reach. It takes the mutex
  // itself, so calling it while holding lock() would deadlock.
  void set_window(const shell::WindowSnapshot& w) {
    std::lock_guard lock(mutex_);
    windows_[w.label] = w;
  }

  std::optional<shell::TrayConfig> tray;
  std::optional<shell::PhysicalRect> icon_rect;
  std::vector<std::string> icon_changes;
  std::vector<std::string> tooltips;
  std::vector<std::pair<std::string, std::string>> text_changes;
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::pair<std::string, std::string>> emits;
  std::vector<shell::WindowConfig> created;
  // centred, moves and resizes count successful calls by window label; fail_text holds the
  // failures still to come by menu item id.
  std::map<std::string, int> centred, moves, resizes, fail_text;
  std::vector<int> exits;
  int fail_icon = 0;
  bool fail_create = false;
  bool fail_tray = false;
  bool wrong_thread = false;
  // Height in pixels that decorations add to the outer size. Set it before creating a window,
  // since existing ones are not updated.
  std::uint32_t frame_height = 0;

 private:
  // Rounds to the nearest pixel, halves away from zero: a width of 333 at scale 1.5 is 499.5 and
  // becomes 500.
  static shell::PhysicalSize physical(shell::LogicalSize size, double scale) {
    return {static_cast<std::uint32_t>(std::lround(size.width * scale)),
            static_cast<std::uint32_t>(std::lround(size.height * scale))};
  }
  // Shared path of the window setters: finds the label and edits its snapshot in place, or fails
  // with "not_found". The functor runs with the mutex held, so it must not call a method that
  // locks; monitors_ can be read there directly.
  template <class F>
  common::Status change(std::string_view label, F f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return common::make_error("not_found");
    f(it->second);
    return {};
  }

  std::vector<shell::Monitor> monitors_;
  std::map<std::string, shell::WindowSnapshot> windows_;
  // Mutable so that const readers such as window() and tray_rect() can lock it.
  mutable std::mutex mutex_;
  shell::EventLoop loop_;
  std::thread loop_thread_;
};

}  // namespace ovrim::tray::testing
