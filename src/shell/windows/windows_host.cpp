/*
 * Hosts the program's top-level windows, their embedded browsers and the tray input on the thread
 * that starts the host. Public calls reach that thread through a mutex-guarded task queue: post()
 * appends a task and sends a wake message to a hidden window, whose procedure drains the queue.
 * Calls that need an answer block in run_and_wait() until the task is done or the loop has ended.
 * The shared State holds the queue, the handlers and a map from label to window, and both window
 * procedures find it through the pointer stored in the window's user data. A host is started
 * first, then run() pumps messages on the same thread until exit() posts the quit, and the
 * destructor tears down windows, tray icon, browser and COM in that order.
 */
#include "shell/windows/windows_host.hpp"

#include <windows.h>
// windows.h first
#include <dwmapi.h>
#include <shellscalingapi.h>

#include <cmath>

#include "platform/windows/wide_text.hpp"
#include "shell/page_policy.hpp"
#include "shell/windows/host_state.hpp"
#include "shell/windows/page_bridge.hpp"
#include "shell/windows/webview2_runtime.hpp"

namespace ovrim::shell::windows_host {

namespace {

constexpr wchar_t kHostClass[] = L"OvrimShellHost";
constexpr wchar_t kWindowClass[] = L"OvrimShellWindow";
// The DPI at which one logical pixel equals one physical pixel; dividing a DPI by it gives the
// scale, so 144 means 1.5.
constexpr double kBaseDpi = 96.0;

// WS_CLIPCHILDREN keeps the window from painting over the browser, which is a child window. An
// undecorated window is a bare popup, yet keeps the sizing frame when it is resizable. The
// maximize box comes with a caption and a resizable window.
DWORD window_style(bool decorations, bool resizable) {
  DWORD style = WS_CLIPCHILDREN;
  if (decorations) {
    style |= WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  } else {
    style |= WS_POPUP;
    if (resizable) style |= WS_THICKFRAME;
  }
  return style;
}

// GetDpiForWindow answers 0 for an invalid handle; falling back to 96 keeps later scale
// computations at 1.0 instead of 0.
UINT window_dpi(HWND hwnd) {
  const UINT dpi = GetDpiForWindow(hwnd);
  return dpi == 0 ? static_cast<UINT>(kBaseDpi) : dpi;
}

UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 0;
  UINT y = 0;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) {
    return static_cast<UINT>(kBaseDpi);
  }
  return x;
}

// Turns edges into a position and a size. {100, 50, 900, 650} becomes position 100,50 and size
// 800x600. The clamp to 0 comes before the unsigned cast, because a negative extent would
// otherwise wrap to a huge width.
PhysicalRect to_rect(const RECT& r) {
  return {{r.left, r.top},
          {static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
           static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))}};
}

// Keeps the system handle beside the public description, so that window() can match a window's
// current monitor to its place in the list.
struct MonitorEntry {
  HMONITOR handle;
  Monitor info;
};

// Called once per monitor by EnumDisplayMonitors, with `data` carrying the output vector.
// Returning TRUE continues the enumeration, so a monitor whose details can't be read is left out
// without losing the rest.
BOOL CALLBACK collect_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<MonitorEntry>*>(data);
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(handle, &mi)) return TRUE;
  Monitor m;
  m.name = utf8(mi.szDevice);
  m.rect = to_rect(mi.rcMonitor);
  m.work_area = to_rect(mi.rcWork);
  m.scale = monitor_dpi(handle) / kBaseDpi;
  out->push_back({handle, std::move(m)});
  return TRUE;
}

// The enumeration finishes before EnumDisplayMonitors returns, so passing the address of the local
// vector is fine. The order here gives the monitor indexes that window() and monitor_at() report.
std::vector<MonitorEntry> list_monitors() {
  std::vector<MonitorEntry> out;
  EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

// The outer size that gives `hwnd`'s style a client area of `size` logical pixels at `dpi`.
SIZE outer_for_client(LogicalSize size, DWORD style, DWORD ex_style, UINT dpi) {
  // Scales first and then adds the frame: 800x600 at 144 DPI becomes a 1200x900 client area, to
  // which the borders and caption for that DPI are added. The adjusted rectangle usually has a
  // negative left and top, which is why the result is a difference of edges.
  const double scale = dpi / kBaseDpi;
  RECT r{0, 0, static_cast<LONG>(std::lround(size.width * scale)),
         static_cast<LONG>(std::lround(size.height * scale))};
  AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// Null until WM_NCCREATE has stored the pointer. A window can get messages before that one, so
// callers must check.
WindowsHost::State* state_of(HWND hwnd) {
  return reinterpret_cast<WindowsHost::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// The map is keyed by label, so a handle needs a linear search. create_window() records the handle
// after CreateWindowExW returns; messages sent during creation therefore find no entry and get the
// default handling.
HostWindow* window_of(WindowsHost::State& state, HWND hwnd) {
  for (auto& [label, w] : state.windows) {
    if (w->hwnd == hwnd) return w.get();
  }
  return nullptr;
}

// Stretches the browser over the whole client area, in physical pixels. A window without a
// controller has nothing to fit.
void fit_browser(HostWindow& w) {
  if (!w.controller) return;
  RECT client{};
  GetClientRect(w.hwnd, &client);
  w.controller->put_Bounds(client);
}

// Once the state pointer is stored, messages are handled for windows found in the map and passed
// to the default procedure otherwise. The entry `w` can disappear while a handler runs, which
// shapes the order of steps in the close and destroy cases.
LRESULT CALLBACK shell_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* state = state_of(hwnd);
  HostWindow* w = state ? window_of(*state, hwnd) : nullptr;
  if (w == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_CLOSE: {
      bool prevent = false;
      // Copied because the handler may destroy this window, which frees `w` along with its label.
      const std::string label = w->label;
      if (state->handlers.window_event) {
        state->handlers.window_event(
            WindowEvent{label, WindowEventKind::kCloseRequested, &prevent});
      }
      // The label is looked up again since the handler may already have destroyed the window.
      // Returning 0 without the default handling is what lets `prevent` keep the window open.
      if (!prevent && state->find(label)) DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY: {
      // The erase below frees `w`, so the label is copied for the event that follows.
      const std::string label = w->label;
      if (w->controller) w->controller->Close();
      // The entry goes before the event is sent, so a handler for kDestroyed no longer finds the
      // window and can create a new one under the same label.
      state->windows.erase(label);
      state->window_event(label, WindowEventKind::kDestroyed);
      return 0;
    }
    case WM_ACTIVATE: {
      const bool active = LOWORD(wparam) != WA_INACTIVE;
      if (active && w->controller) w->controller->MoveFocus(0);
      state->window_event(w->label, active ? WindowEventKind::kFocused : WindowEventKind::kBlurred);
      // The default handling gives the activated window the keyboard focus.
      return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    case WM_SIZE:
      fit_browser(*w);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Windows proposes a rectangle that keeps the window's apparent size at the new DPI.
      // Applying it leads to a WM_SIZE when the size changes, and that refits the browser.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

LRESULT CALLBACK host_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* state = state_of(hwnd);
  if (state == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  // One wake-up may drain several tasks, so a later wake message can find the queue empty;
  // run_tasks() then returns at once.
  if (msg == kWakeMessage) {
    state->run_tasks();
    return 0;
  }
  if (msg == kTrayMessage) {
    handle_tray_message(*state, wparam, lparam);
    return 0;
  }
  // The message number is assigned at run time, so it can't be a switch case. It is 0 until
  // start_without_browser() registers it, and the test for 0 keeps message number 0 from matching
  // in the meantime.
  if (state->taskbar_created != 0 && msg == state->taskbar_created) {
    // The shell restarted and lost its icons.
    if (state->tray_exists) add_tray_icon(*state);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// A class that already exists counts as success, so a host can be started again in the same
// process. On a real failure the caller reads GetLastError() for its message, so nothing that
// could change it may be added after the registration.
bool register_classes(HINSTANCE instance) {
  WNDCLASSEXW host{};
  host.cbSize = sizeof host;
  host.lpfnWndProc = host_window_proc;
  host.hInstance = instance;
  host.lpszClassName = kHostClass;
  WNDCLASSEXW shell{};
  shell.cbSize = sizeof shell;
  shell.style = CS_HREDRAW | CS_VREDRAW;
  shell.lpfnWndProc = shell_window_proc;
  shell.hInstance = instance;
  shell.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  shell.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  shell.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  shell.lpszClassName = kWindowClass;
  const auto ok = [](ATOM atom) {
    return atom != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  };
  return ok(RegisterClassExW(&host)) && ok(RegisterClassExW(&shell));
}

}  // namespace

common::Error not_found(std::string_view label) {
  return common::make_error("not_found", std::string("no window ").append(label));
}

std::wstring wide(std::string_view text) { return platform::windows_impl::to_wide(text); }

// Text that can't be converted becomes an empty string rather than an error.
std::string utf8(std::wstring_view text) {
  return platform::windows_impl::to_utf8(text).value_or(std::string());
}

// --- the loop ---

bool WindowsHost::State::post(std::function<void()> task) {
  {
    // `ended` is tested under the same lock that guards the queue, so no task can slip in after
    // run() or the destructor has set it and cleared the queue.
    std::lock_guard lock(mutex);
    if (ended) return false;
    tasks.push_back(std::move(task));
  }
  // Sent after the lock is released. True means that the task was queued, not that it has run: the
  // loop may still end and drop it.
  PostMessageW(host_window, kWakeMessage, 0, 0);
  return true;
}

// Returns true once the task has run, false when the loop ended first. On the host's own thread
// the task runs directly, since waiting there would block the very loop that has to run it.
bool WindowsHost::State::run_and_wait(std::function<void()> task) {
  if (on_thread()) {
    task();
    return true;
  }
  // Shared by the waiter and the queued task, because the waiter may give up when the loop ends
  // and leave its stack frame while the lambda still exists.
  auto done = std::make_shared<bool>(false);
  // The flag is set under the mutex, so the notification can't fall between the waiter's check and
  // its sleep and be missed.
  const bool queued = post([this, task = std::move(task), done] {
    task();
    std::lock_guard lock(mutex);
    *done = true;
    task_done.notify_all();
  });
  if (!queued) return false;
  std::unique_lock lock(mutex);
  task_done.wait(lock, [&] { return *done || ended; });
  return *done;
}

// Runs tasks in the order they were posted. Each is moved out under the lock but run without it,
// so a task may itself call post(); what it adds is handled in the same pass. `ended` is checked
// again before each task.
void WindowsHost::State::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex);
      if (ended || tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

HostWindow* WindowsHost::State::find(std::string_view label) {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// create_window() hands out a fresh serial each time, so this tells a window apart from a later
// one that reuses its label.
HostWindow* WindowsHost::State::find_serial(std::uint64_t serial) {
  for (auto& [label, w] : windows) {
    if (w->serial == serial) return w.get();
  }
  return nullptr;
}

// The null pointer means that these events can't be prevented; the close request, which can be, is
// sent from the window procedure with a real flag.
void WindowsHost::State::window_event(const std::string& label, WindowEventKind kind) {
  if (handlers.window_event) handlers.window_event(WindowEvent{label, kind, nullptr});
}

// --- start and end ---

WindowsHost::WindowsHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Must be called on the thread that will later call run(), because a window's messages go to the
// thread that created it. Windows of a host started this way have no browser until an environment
// is set.
common::Result<std::unique_ptr<WindowsHost>> WindowsHost::start_without_browser(
    WindowsHostOptions options, HostHandlers handlers) {
  // Sizes are physical pixels of each monitor, so the pages stay sharp at any scale.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->handlers = std::move(handlers);
  state->csp = content_security_policy(state->options.connect_origins);
  state->thread_id = GetCurrentThreadId();
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A repeated initialization of the same kind also succeeds and must be balanced. A thread
  // already set to another COM model fails, and then the destructor must not call CoUninitialize.
  state->com_initialized = SUCCEEDED(com);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!register_classes(instance)) {
    return common::make_error("unavailable",
                              "window classes: error " + std::to_string(GetLastError()));
  }
  // A hidden top-level window (not message-only, so the shell's broadcasts reach it) receives the
  // loop's wake-ups and the tray's input.
  state->host_window = CreateWindowExW(0, kHostClass, L"Ovrim VPN", WS_OVERLAPPED, 0, 0, 0, 0,
                                       nullptr, nullptr, instance, state.get());
  if (state->host_window == nullptr) {
    return common::make_error("unavailable",
                              "host window: error " + std::to_string(GetLastError()));
  }
  // The taskbar broadcasts this registered message when it is created anew; the host window's
  // procedure answers by adding the tray icon again.
  state->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  return std::unique_ptr<WindowsHost>(new WindowsHost(std::move(state)));
}

common::Result<std::unique_ptr<WindowsHost>> WindowsHost::start(WindowsHostOptions options,
                                                                HostHandlers handlers) {
  // The browser comes first: without it no window is made at all. It lives in this thread's
  // single-threaded apartment, which the host keeps for its own life.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto environment = create_browser_environment(options.browser_data_folder);
  // The environment is passed as a borrowed pointer; start_with_environment() takes its own
  // reference through QueryInterface.
  auto host =
      environment
          ? start_with_environment(std::move(options), std::move(handlers), environment->get())
          : common::Result<std::unique_ptr<WindowsHost>>(std::move(environment).error());
  environment = common::make_error("unavailable");  // the host holds its own reference
  // A successful start has initialized COM a second time for the host. This drops the count from
  // two to one, so the apartment stays alive until the destructor. The local environment had to be
  // released first, while COM was still up.
  if (SUCCEEDED(com)) CoUninitialize();
  return host;
}

common::Result<std::unique_ptr<WindowsHost>> WindowsHost::start_with_environment(
    WindowsHostOptions options, HostHandlers handlers, IUnknown* environment) {
  // The interface is checked before any window exists, so a null or foreign object fails with
  // "invalid_request" and leaves nothing to undo. The caller keeps its own reference.
  ComRef<webview2::ICoreWebView2Environment> env;
  if (environment == nullptr ||
      FAILED(environment->QueryInterface(webview2::kIidEnvironment,
                                         reinterpret_cast<void**>(env.put())))) {
    return common::make_error("invalid_request", "not a browser environment");
  }
  auto host = start_without_browser(std::move(options), std::move(handlers));
  if (!host) return host;
  (*host)->state_->environment = std::move(env);
  return host;
}

WindowsHost::~WindowsHost() {
  {
    // Ends the queue before anything is torn down: later posts are refused, and the notification
    // below releases threads blocked in run_and_wait().
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->tasks.clear();
  }
  state_->task_done.notify_all();
  if (!state_->on_thread()) return;  // the windows belong to their thread
  // Handles are collected first because DestroyWindow sends WM_DESTROY at once, and its handler
  // erases the entry from the map that would otherwise be under iteration. The handlers still
  // receive kDestroyed here.
  std::vector<HWND> open;
  for (const auto& [label, w] : state_->windows) open.push_back(w->hwnd);
  for (HWND hwnd : open) DestroyWindow(hwnd);
  state_->windows.clear();
  // The tray sends its input to the host window, so the icon goes before that window does.
  remove_tray_icon(*state_);
  if (state_->host_window) DestroyWindow(state_->host_window);
  // The environment is a COM object and must be released before the apartment is closed.
  state_->environment = {};
  if (state_->com_initialized) CoUninitialize();
}

// Blocks until the loop ends and returns the code that exit() stored. Tasks still queued at that
// point are dropped, and threads waiting for them wake up with false.
int WindowsHost::run() {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW gives 0 for the quit message and -1 for an error; both leave the loop, as a
    // plain truth test would go on after -1.
    if (got <= 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->tasks.clear();
  }
  state_->task_done.notify_all();
  return state_->exit_code;
}

// Callable from any thread, since the decision is made in a posted task. The exit_requested
// handler may refuse, which leaves the loop running and the stored code unchanged. A restart code
// skips that question.
void WindowsHost::exit(int code) {
  State* s = state_.get();
  s->post([s, code] {
    if (code != kRestartExitCode && s->handlers.exit_requested) {
      bool prevent = false;
      s->handlers.exit_requested(code, &prevent);
      if (prevent) return;
    }
    s->exit_code = code;
    PostQuitMessage(0);
  });
}

void WindowsHost::post(std::function<void()> task) { state_->post(std::move(task)); }

bool WindowsHost::run_on_main_thread(std::function<void()> task) {
  return state_->run_and_wait(std::move(task));
}

bool WindowsHost::on_main_thread() const { return state_->on_thread(); }

void WindowsHost::deliver_second_launch(SecondLaunch launch) {
  State* s = state_.get();
  s->post([s, launch = std::move(launch)] {
    if (s->handlers.second_launch) s->handlers.second_launch(launch);
  });
}

// The message is built and converted once on the calling thread, so the views needn't outlive the
// call. The sending runs on the loop, where the browser objects live. Windows without a browser
// are skipped.
void WindowsHost::emit(std::string_view event, std::string_view payload_json) {
  State* s = state_.get();
  s->post([s, text = wide(event_message(event, payload_json))] {
    for (auto& [label, w] : s->windows) {
      if (w->webview) w->webview->PostWebMessageAsJson(text.c_str());
    }
  });
}

// --- windows ---

namespace {

// Runs `op` on the host's thread with the window `label`; "not_found" without one, "unavailable"
// once the loop has ended.
template <class Op>
common::Status with_window(WindowsHost::State& s, std::string_view label, Op op) {
  // Lookup and operation run in the same task, so no other task can destroy the window between
  // them.
  return on_loop(s, [&] {
    HostWindow* w = s.find(label);
    return w ? op(*w) : common::Status(not_found(label));
  });
}

}  // namespace

// The page is a path appended to the page origin, hence the required leading slash. The checks
// inside the task run on the loop, so two threads creating the same label can't both pass: the
// second gets "conflict".
common::Status WindowsHost::create_window(const WindowConfig& config) {
  if (config.label.empty() || config.page.empty() || config.page.front() != '/') {
    return common::make_error("invalid_request", "window label or page");
  }
  State* s = state_.get();
  return on_loop(*s, [&]() -> common::Status {
    if (s->find(config.label)) {
      return common::make_error("conflict", "window exists");
    }
    const DWORD style = window_style(config.decorations, config.resizable);
    // The tool-window style keeps the window out of the taskbar, while the app-window style asks
    // for a taskbar button.
    const DWORD ex_style = (config.always_on_top ? WS_EX_TOPMOST : 0) |
                           (config.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW);
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    const SIZE outer = outer_for_client(config.size, style, ex_style, monitor_dpi(primary));
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(primary, &mi);
    // Centres the outer size in the work area, which excludes the taskbar. With a work area of
    // 1920x1040 at 0,0 and an outer size of 816x639, x is 552 and y is 200.
    const int x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - outer.cx) / 2;
    const int y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - outer.cy) / 2;
    auto w = std::make_unique<HostWindow>();
    w->label = config.label;
    w->page = config.page;
    w->serial = s->next_serial++;
    w->decorations = config.decorations;
    w->resizable = config.resizable;
    // The map takes ownership on the next line; the raw pointer stays valid because the map stores
    // a pointer to the object, not the object itself.
    HostWindow* placed = w.get();
    s->windows.emplace(config.label, std::move(w));
    placed->hwnd =
        CreateWindowExW(ex_style, kWindowClass, wide(config.title).c_str(), style, x, y, outer.cx,
                        outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), s);
    if (placed->hwnd == nullptr) {
      // Read before the erase, whose cleanup could overwrite the thread's last error.
      const DWORD error = GetLastError();
      s->windows.erase(config.label);
      return common::make_error("unavailable", "window: error " + std::to_string(error));
    }
    // Created on another monitor than the primary: size the client area for its scale.
    const UINT dpi = window_dpi(placed->hwnd);
    if (dpi != monitor_dpi(primary)) {
      const SIZE fixed = outer_for_client(config.size, style, ex_style, dpi);
      SetWindowPos(placed->hwnd, nullptr, 0, 0, fixed.cx, fixed.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Runs before the window is shown. Without an environment the window stays plain, and the code
    // that tests `controller` or `webview` skips the browser steps.
    if (s->environment) attach_browser(*s, *placed);
    if (config.visible) ShowWindow(placed->hwnd, SW_SHOW);
    return {};
  });
}

// Goes straight to DestroyWindow, so no close request is sent and no handler can prevent it. The
// WM_DESTROY handler frees the entry during the call, so `w` must not be used afterwards.
common::Status WindowsHost::destroy_window(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) {
    DestroyWindow(w.hwnd);
    return common::Status{};
  });
}

// Gathers all values in a single task, so they describe one moment. Empty when the label is
// unknown or the loop has ended.
std::optional<WindowSnapshot> WindowsHost::window(std::string_view label) const {
  std::optional<WindowSnapshot> out;
  state_->run_and_wait([&] {
    HostWindow* w = state_->find(label);
    if (!w) return;
    WindowSnapshot snap;
    snap.label = w->label;
    // Used when there is no browser or it can't report its address; otherwise the browser's
    // current address replaces it.
    snap.url = std::string(kPageOrigin) + w->page;
    if (w->webview) {
      LPWSTR source = nullptr;
      if (SUCCEEDED(w->webview->get_Source(&source)) && source) {
        snap.url = utf8(source);
        // get_Source allocates the string with the COM allocator and leaves it to the caller to
        // free.
        CoTaskMemFree(source);
      }
    }
    const int length = GetWindowTextLengthW(w->hwnd);
    // One extra character holds the terminator. For a title of 5 characters the buffer has 6, and
    // the resize cuts it back to the 5 that were copied.
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(w->hwnd, title.data(), length + 1)));
    snap.title = utf8(title);
    snap.visible = IsWindowVisible(w->hwnd) != FALSE;
    snap.focused = GetForegroundWindow() == w->hwnd;
    snap.minimized = IsIconic(w->hwnd) != FALSE;
    snap.decorations = w->decorations;
    snap.shadow = w->shadow;
    RECT outer{};
    GetWindowRect(w->hwnd, &outer);
    snap.outer_position = {outer.left, outer.top};
    snap.outer_size = to_rect(outer).size;
    RECT inner{};
    GetClientRect(w->hwnd, &inner);
    snap.inner_size = to_rect(inner).size;
    snap.scale = window_dpi(w->hwnd) / kBaseDpi;
    // A window that lies on no monitor gives null here, which matches no entry, so the monitor
    // index isn't set.
    HMONITOR current = MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTONULL);
    const auto all = list_monitors();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].handle == current) snap.monitor = i;
    }
    out = std::move(snap);
  });
  return out;
}

std::vector<std::string> WindowsHost::window_labels() const {
  std::vector<std::string> out;
  state_->run_and_wait([&] {
    for (const auto& [label, w] : state_->windows) out.push_back(label);
  });
  return out;
}

// The number is usable as a window handle only while the window exists; it doesn't keep the window
// alive.
std::optional<std::uint64_t> WindowsHost::native_window_handle(std::string_view label) const {
  std::optional<std::uint64_t> out;
  state_->run_and_wait([&] {
    if (HostWindow* w = state_->find(label)) {
      out = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w->hwnd));
    }
  });
  return out;
}

common::Status WindowsHost::show(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) {
    ShowWindow(w.hwnd, SW_SHOW);
    return common::Status{};
  });
}

common::Status WindowsHost::hide(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) {
    ShowWindow(w.hwnd, SW_HIDE);
    return common::Status{};
  });
}

common::Status WindowsHost::unminimize(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) {
    // Restoring a window that isn't minimized would turn a maximized one back to its normal size,
    // hence the check.
    if (IsIconic(w.hwnd)) ShowWindow(w.hwnd, SW_RESTORE);
    return common::Status{};
  });
}

common::Status WindowsHost::set_focus(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) -> common::Status {
    // Windows may refuse to let a background process take the foreground. In that case the
    // browser's focus is left alone and the caller gets "unavailable".
    if (!SetForegroundWindow(w.hwnd)) return common::make_error("unavailable", "focus refused");
    if (w.controller) w.controller->MoveFocus(0);
    return {};
  });
}

common::Status WindowsHost::center(std::string_view label) {
  return with_window(*state_, label, [](HostWindow& w) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // Uses the monitor nearest to the window, not the primary. On one whose work area spans -1920
    // to 0, a window 800 wide gets x = -1920 + 560 = -1360.
    GetMonitorInfoW(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    RECT r{};
    GetWindowRect(w.hwnd, &r);
    const LONG width = r.right - r.left;
    const LONG height = r.bottom - r.top;
    SetWindowPos(w.hwnd, nullptr, mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - width) / 2,
                 mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return common::Status{};
  });
}

common::Status WindowsHost::set_title(std::string_view label, std::string_view title) {
  return with_window(*state_, label, [&](HostWindow& w) {
    SetWindowTextW(w.hwnd, wide(title).c_str());
    return common::Status{};
  });
}

common::Status WindowsHost::set_outer_position(std::string_view label, PhysicalPosition position) {
  return with_window(*state_, label, [&](HostWindow& w) {
    SetWindowPos(w.hwnd, nullptr, position.x, position.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return common::Status{};
  });
}

common::Status WindowsHost::set_size(std::string_view label, LogicalSize size) {
  // Rejected before the call reaches the loop, so a negative size is reported even when the label
  // is unknown. Zero is accepted.
  if (size.width < 0 || size.height < 0) {
    return common::make_error("invalid_request", "negative size");
  }
  return with_window(*state_, label, [&](HostWindow& w) {
    // The styles are read from the live window, because set_decorations() may have changed them
    // since creation and the frame must match. 400x300 at 120 DPI asks for a 500x375 client area.
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(w.hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE));
    const SIZE outer = outer_for_client(size, style, ex_style, window_dpi(w.hwnd));
    SetWindowPos(w.hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return common::Status{};
  });
}

common::Status WindowsHost::set_decorations(std::string_view label, bool on) {
  return with_window(*state_, label, [&](HostWindow& w) {
    const auto old = static_cast<DWORD>(GetWindowLongPtrW(w.hwnd, GWL_STYLE));
    // window_style() knows nothing of the window's present state, so the visible and minimized
    // bits are carried over from the old style.
    const DWORD style = window_style(on, w.resizable) | (old & (WS_VISIBLE | WS_MINIMIZE));
    SetWindowLongPtrW(w.hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
    // Windows caches frame data, so a new style takes effect on the frame only with
    // SWP_FRAMECHANGED. The outer rectangle stays the same; the client area takes up the
    // difference.
    SetWindowPos(w.hwnd, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    w.decorations = on;
    return common::Status{};
  });
}

common::Status WindowsHost::set_shadow(std::string_view label, bool on) {
  return with_window(*state_, label, [&](HostWindow& w) {
    // A window without a frame casts the system's shadow once the frame reaches one pixel into it.
    const MARGINS margins = on ? MARGINS{1, 1, 1, 1} : MARGINS{0, 0, 0, 0};
    // A decorated window is left to its ordinary frame. The flag below is recorded in either case,
    // and window() reports it.
    if (!w.decorations) DwmExtendFrameIntoClientArea(w.hwnd, &margins);
    w.shadow = on;
    return common::Status{};
  });
}

// --- monitors ---

std::vector<Monitor> WindowsHost::monitors() const {
  // Runs on the calling thread without going through the loop, as it uses no state of the host.
  std::vector<Monitor> out;
  for (auto& entry : list_monitors()) out.push_back(std::move(entry.info));
  return out;
}

// Returns an index into the list that monitors() gives, or nothing for a point outside all of
// them.
std::optional<std::size_t> WindowsHost::monitor_at(PhysicalPosition point) const {
  const auto all = monitors();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i].rect;
    // Left and top edges are inside, right and bottom are not, so neighbouring monitors don't both
    // claim a shared edge: with a 1920-wide monitor at 0, x = 1919 is on it and x = 1920 is not.
    // The 64-bit sum avoids mixing signed positions with unsigned sizes, which would break
    // negative coordinates.
    if (point.x >= r.position.x && point.y >= r.position.y &&
        point.x < r.position.x + static_cast<std::int64_t>(r.size.width) &&
        point.y < r.position.y + static_cast<std::int64_t>(r.size.height)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace ovrim::shell::windows_host
