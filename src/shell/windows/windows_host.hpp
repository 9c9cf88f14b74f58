#pragma once
// The window host of the Windows build: native windows, each with a WebView2 browser control that
// shows the pages of the compiled asset table, served through a web-resource handler on a fixed
// virtual host; the tray icon; the system's file dialogs.
//
// The thread that starts the host owns its windows and must be the one that calls `run`: the
// event loop is that thread's message loop. Operations called from another thread are carried
// to it and waited for; on it they run inline.

#include <windows.h>
// windows.h first
#include <unknwn.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/window_host.hpp"

namespace ovrim::shell::windows_host {

// The pages' origin: a name that never resolves, answered only by the host's own handler.
inline constexpr std::string_view kPageOrigin = "https://app.ovrimvpn.invalid";

// A page file as the asset table holds it.
struct PageFile {
  std::string_view bytes;
  bool brotli = false;  // the bytes are brotli-compressed; the browser decodes them
};

struct WindowsHostOptions {
  std::string frame_kind = "os";
  // The page file at a path ("/index.html"); nullopt for none.
  std::function<std::optional<PageFile>(std::string_view path)> pages;
  // Origins the pages may fetch from besides their own.
  std::vector<std::string> connect_origins;
  // The tray icon for a key, as the bytes of an icon file; nullopt for an unknown key.
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)> tray_icon;
  // Where the browser keeps its profile.
  std::filesystem::path browser_data_folder;
  // What the browser controls report, for the run journal: a failed browser process (its kind,
  // nullopt when unreadable), a finished navigation (success and web error status, each nullopt
  // when unreadable), and a control whose process-failure event could not be attached.
  std::function<void(std::optional<std::int64_t> kind)> process_failed;
  std::function<void(std::optional<bool> succeeded, std::optional<std::int64_t> status)>
      navigation_completed;
  std::function<void()> hook_unavailable;
};

class WindowsHost final : public WindowHost {
 public:
  // Creates the browser environment first: fails with its failure (kNoRuntime when no runtime is
  // installed) before any window exists.
  static common::Result<std::unique_ptr<WindowsHost>> start(WindowsHostOptions options,
                                                            HostHandlers handlers);
  // The same host with windows that hold no browser control: what runs where no runtime exists.
  static common::Result<std::unique_ptr<WindowsHost>> start_without_browser(
      WindowsHostOptions options, HostHandlers handlers);
  // The host over a browser environment made elsewhere (an object that answers the environment
  // interface); "invalid_request" for one that does not.
  static common::Result<std::unique_ptr<WindowsHost>> start_with_environment(
      WindowsHostOptions options, HostHandlers handlers, IUnknown* environment);
  ~WindowsHost() override;
  WindowsHost(const WindowsHost&) = delete;
  WindowsHost& operator=(const WindowsHost&) = delete;

  int run() override;
  void exit(int code) override;
  void post(std::function<void()> task) override;
  bool run_on_main_thread(std::function<void()> task) override;
  bool on_main_thread() const override;
  void emit(std::string_view event, std::string_view payload_json) override;
  common::Status create_window(const WindowConfig& config) override;
  common::Status destroy_window(std::string_view label) override;
  std::optional<WindowSnapshot> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<std::uint64_t> native_window_handle(std::string_view label) const override;
  common::Status show(std::string_view label) override;
  common::Status hide(std::string_view label) override;
  common::Status unminimize(std::string_view label) override;
  common::Status set_focus(std::string_view label) override;
  common::Status center(std::string_view label) override;
  common::Status set_title(std::string_view label, std::string_view title) override;
  common::Status set_outer_position(std::string_view label, PhysicalPosition position) override;
  common::Status set_size(std::string_view label, LogicalSize size) override;
  common::Status set_decorations(std::string_view label, bool on) override;
  common::Status set_shadow(std::string_view label, bool on) override;
  std::vector<Monitor> monitors() const override;
  std::optional<std::size_t> monitor_at(PhysicalPosition point) const override;
  common::Status create_tray(const TrayConfig& config) override;
  common::Status set_tray_icon(std::string_view icon_key) override;
  common::Status set_tray_tooltip(std::string_view tooltip) override;
  common::Status set_menu_item_text(std::string_view item_id, std::string_view text) override;
  std::optional<PhysicalRect> tray_rect() const override;
  void save_file_dialog(const SaveDialogRequest& request,
                        std::function<void(std::optional<std::string> path)> done) override;
  void open_file_dialog(const OpenDialogRequest& request,
                        std::function<void(std::optional<std::string> path)> done) override;
  common::Status open_url(std::string_view url) override;
  common::Status show_toast(std::string_view title, std::string_view body) override;
  std::string own_origin() const override { return std::string(kPageOrigin); }

  // Hands a later launch to the second-launch handler on the event loop.
  void deliver_second_launch(SecondLaunch launch);

  struct State;

 private:
  explicit WindowsHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Picks the image of an icon file closest to `size` pixels (the smallest at least that large,
// else the largest): its offset and length in the file; nullopt for a malformed file.
struct IconImage {
  std::size_t offset = 0;
  std::size_t length = 0;
  int width = 0;
  int height = 0;
};
std::optional<IconImage> pick_icon_image(const std::vector<std::uint8_t>& file, int size);

}  // namespace ovrim::shell::windows_host
