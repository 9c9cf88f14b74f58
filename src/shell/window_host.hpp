#pragma once
// The window host: everything the desktop shell needs from its window framework, behind one
// interface. The Windows build hosts its pages in native windows; the Linux build serves the same
// pages from a loopback shell to a browser. Shell code talks to this interface only, so the
// dispatcher, the caller check, the geometry and the state loop are the same on both.
//
// Threading: the host runs one event loop on the thread that calls `run`. Page commands, window
// events, tray events and second-launch hand-overs are delivered on that thread. Window, tray and
// dialog operations may be called from any thread; called on the event-loop thread they run
// inline (so a page command that destroys a window and waits for it cannot deadlock).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct Monitor {
  std::string name;
  PhysicalRect rect;
  PhysicalRect work_area;
  double scale = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// How a window is built: its label, the page it shows (a path of the asset table), and its first
// look. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page = "/index.html";
  std::string title;
  LogicalSize size{400, 600};
  bool visible = false;
  bool decorations = true;
  bool resizable = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// What the host reports of a live window.
struct WindowSnapshot {
  std::string label;
  std::string url;  // the page the window shows now, as the framework sees it
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool decorations = true;
  bool shadow = true;
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
  PhysicalSize inner_size;
  double scale = 1.0;
  std::optional<std::size_t> monitor;  // index into `monitors()`
};

// The caller of a page command as the framework knows it: never taken from what the page sends.
struct Caller {
  std::string label;
  std::string url;
};

struct Invocation {
  std::string command;
  std::string args_json;  // the page's argument object as JSON text
  Caller caller;
};

// A page command's answer: a JSON value, or an error text the page's promise rejects with.
using InvokeReply = std::function<void(common::Result<std::string> reply)>;
// Called on the event-loop thread; answers through `reply` exactly once, now or later, from any
// thread.
using InvokeHandler = std::function<void(const Invocation& call, InvokeReply reply)>;

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kBlurred, kPageLoaded };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  // For kCloseRequested: set true to keep the window.
  bool* prevent_close = nullptr;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

enum class TrayButton { kLeft, kRight };

struct TrayClick {
  TrayButton button = TrayButton::kLeft;
  PhysicalRect icon_rect;
};

struct TrayConfig {
  std::string id = "vpn";
  std::string tooltip;
  std::string icon_key;
  std::vector<TrayMenuItem> menu;
};

struct SaveDialogRequest {
  std::string owner_label;
  std::string title;
  std::string default_name;
  std::string filter_name;
  std::vector<std::string> filter_extensions;
};

struct OpenDialogRequest {
  std::string owner_label;
  std::string title;
  std::string filter_name;
  std::vector<std::string> filter_extensions;
};

// The arguments of another launch of the program, handed to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_dir;
};

struct HostHandlers {
  InvokeHandler invoke;
  std::function<void(const WindowEvent&)> window_event;
  std::function<void(std::string_view item_id)> menu_event;
  std::function<void(const TrayClick&)> tray_event;
  std::function<void(const SecondLaunch&)> second_launch;
  // Exit requested with a code (nullopt: the user or the system asked); set *prevent to keep
  // running. Not asked for the restart code.
  std::function<void(std::optional<int> code, bool* prevent)> exit_requested;
};

// The exit code that asks for the program to be started again.
inline constexpr int kRestartExitCode = 2147483647;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // --- event loop ---
  // Runs the event loop on the calling thread until `exit` is accepted; returns the exit code.
  virtual int run() = 0;
  // Asks the loop to end with `code`; the exit-requested handler may prevent it, except for
  // kRestartExitCode.
  virtual void exit(int code) = 0;
  // Queues `task` on the event-loop thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the event-loop thread and waits for it; runs it inline on that thread. False
  // when the loop has ended and the task did not run.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // --- pages ---
  // Sends a named event with a JSON payload to every page of every window, in call order.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // --- windows ---
  virtual common::Status create_window(const WindowConfig& config) = 0;
  virtual common::Status destroy_window(std::string_view label) = 0;
  virtual std::optional<WindowSnapshot> window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // The window's native handle as a number, for another program that shows a dialog owned by
  // it; nullopt when the window does not exist or the platform has no such handle.
  virtual std::optional<std::uint64_t> native_window_handle(std::string_view label) const = 0;
  virtual common::Status show(std::string_view label) = 0;
  virtual common::Status hide(std::string_view label) = 0;
  virtual common::Status unminimize(std::string_view label) = 0;
  virtual common::Status set_focus(std::string_view label) = 0;
  virtual common::Status center(std::string_view label) = 0;
  virtual common::Status set_title(std::string_view label, std::string_view title) = 0;
  virtual common::Status set_outer_position(std::string_view label, PhysicalPosition position) = 0;
  virtual common::Status set_size(std::string_view label, LogicalSize size) = 0;
  virtual common::Status set_decorations(std::string_view label, bool on) = 0;
  virtual common::Status set_shadow(std::string_view label, bool on) = 0;

  // --- monitors ---
  virtual std::vector<Monitor> monitors() const = 0;
  // The monitor that holds the point, if any.
  virtual std::optional<std::size_t> monitor_at(PhysicalPosition point) const = 0;

  // --- tray ---
  virtual common::Status create_tray(const TrayConfig& config) = 0;
  virtual common::Status set_tray_icon(std::string_view icon_key) = 0;
  virtual common::Status set_tray_tooltip(std::string_view tooltip) = 0;
  virtual common::Status set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual std::optional<PhysicalRect> tray_rect() const = 0;

  // --- dialogs and the desktop ---
  // Answers with the chosen path, or nullopt when the user dismissed the dialog.
  virtual void save_file_dialog(const SaveDialogRequest& request,
                                std::function<void(std::optional<std::string> path)> done) = 0;
  // Answers with the chosen file, or nullopt when the user dismissed the dialog.
  virtual void open_file_dialog(const OpenDialogRequest& request,
                                std::function<void(std::optional<std::string> path)> done) = 0;
  virtual common::Status open_url(std::string_view url) = 0;
  virtual common::Status show_toast(std::string_view title, std::string_view body) = 0;

  // --- identity ---
  // The origin the framework serves its own pages from, for the caller check.
  virtual std::string own_origin() const = 0;
};

}  // namespace ovrim::shell
