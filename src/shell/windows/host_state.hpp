#pragma once
// The Windows host's inside, shared by its parts: the event loop over the thread's message queue,
// the windows with their browser controls, and the tray. Everything but the task queue belongs to
// the host's thread.

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/windows/com_ref.hpp"
#include "shell/windows/webview2_api.hpp"
#include "shell/windows/windows_host.hpp"

namespace ovrim::shell::windows_host {

inline constexpr UINT kWakeMessage = WM_APP + 1;
inline constexpr UINT kTrayMessage = WM_APP + 2;
inline constexpr UINT kTrayIconId = 1;

struct HostWindow {
  std::string label;
  std::string page;
  std::uint64_t serial = 0;
  HWND hwnd = nullptr;
  bool decorations = true;
  bool resizable = false;
  bool shadow = true;
  ComRef<webview2::ICoreWebView2Controller> controller;
  ComRef<webview2::ICoreWebView2> webview;
};

struct WindowsHost::State {
  WindowsHostOptions options;
  HostHandlers handlers;
  ComRef<webview2::ICoreWebView2Environment> environment;
  std::string csp;
  DWORD thread_id = 0;
  HWND host_window = nullptr;
  UINT taskbar_created = 0;
  bool com_initialized = false;

  // The task queue: any thread.
  std::mutex mutex;
  std::condition_variable task_done;
  std::deque<std::function<void()>> tasks;
  bool ended = false;
  int exit_code = 0;

  // The host's thread only.
  std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> windows;
  std::uint64_t next_serial = 1;
  bool tray_exists = false;
  TrayConfig tray;
  HICON tray_icon = nullptr;
  bool tray_icon_owned = false;

  bool on_thread() const { return GetCurrentThreadId() == thread_id; }
  // False (and the task dropped) once the loop has ended.
  bool post(std::function<void()> task);
  bool run_and_wait(std::function<void()> task);
  void run_tasks();

  HostWindow* find(std::string_view label);
  HostWindow* find_serial(std::uint64_t serial);
  void window_event(const std::string& label, WindowEventKind kind);
};

// Runs `op` (which answers a status) on the host's thread and waits for it; "unavailable" once the
// loop has ended.
template <class Op>
common::Status on_loop(WindowsHost::State& s, Op op) {
  common::Status result = common::make_error("unavailable", "the event loop has ended");
  s.run_and_wait([&] { result = op(); });
  return result;
}

// Parts of the host in their own files.
void attach_browser(WindowsHost::State& state, HostWindow& window);
void handle_tray_message(WindowsHost::State& state, WPARAM wparam, LPARAM lparam);
bool add_tray_icon(WindowsHost::State& state);
void remove_tray_icon(WindowsHost::State& state);

common::Error not_found(std::string_view label);
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

}  // namespace ovrim::shell::windows_host
