/*
 * Reads a process's session and user, and posts close requests to the windows of listed processes.
 * For the latter, close_app_windows hands EnumWindows a context on its own stack; the callback
 * runs during that call and notes there whether a post succeeded.
 */
#include <windows.h>

#include <algorithm>

#include "platform/app/running_app.hpp"
#include "platform/app/windows/owned_handle.hpp"
#include "platform/windows/process_token.hpp"

namespace ovrim::platform {
namespace {

// Borrows the caller's list, so it must not outlive the close_app_windows call that fills it.
struct WindowCloseContext {
  const std::vector<FoundProcess>* processes = nullptr;
  bool posted = false;
};

// Asks each visible, enabled, unowned window of the listed processes to close; always lets the
// enumeration go on.
BOOL CALLBACK close_app_window(HWND window, LPARAM parameter) {
  auto* context = reinterpret_cast<WindowCloseContext*>(parameter);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (!IsWindowVisible(window)) return TRUE;
  if ((GetWindowLongPtrW(window, GWL_STYLE) & WS_DISABLED) != 0) return TRUE;
  if (GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  const auto& list = *context->processes;
  const bool listed =
      std::any_of(list.begin(), list.end(), [pid](const FoundProcess& p) { return p.pid == pid; });
  // Posting only queues the message and returns at once, so true means a request was delivered to
  // a queue, not that the window has closed.
  if (listed && PostMessageW(window, WM_CLOSE, 0, 0)) context->posted = true;
  return TRUE;
}

}  // namespace

std::optional<std::uint32_t> process_session_id(std::uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

common::Result<std::u16string> process_owner_sid(std::uint32_t pid) {
  // The limited query right is enough to open a process's token and is granted more widely than
  // full query access.
  const windows_impl::OwnedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.ok()) return common::make_error("permissionDenied", "OpenProcess");
  windows_impl::OwnedHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) {
    return common::make_error("permissionDenied", "OpenProcessToken");
  }
  return windows_impl::token_user_sid(token.get());
}

bool close_app_windows(const std::vector<FoundProcess>& processes) {
  WindowCloseContext context{&processes, false};
  EnumWindows(close_app_window, reinterpret_cast<LPARAM>(&context));
  return context.posted;
}

}  // namespace ovrim::platform
