#include <windows.h>

#include <algorithm>

#include "platform/app/running_app.hpp"
#include "platform/windows/process_token.hpp"

namespace ovrim::platform {
namespace {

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
  if (listed && PostMessageW(window, WM_CLOSE, 0, 0)) context->posted = true;
  return TRUE;
}

class TokenHandle {
 public:
  TokenHandle() = default;
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  ~TokenHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
  HANDLE handle = nullptr;
};

}  // namespace

std::optional<std::uint32_t> process_session_id(std::uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

common::Result<std::u16string> process_owner_sid(std::uint32_t pid) {
  TokenHandle process;
  process.handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process.handle == nullptr) return common::make_error("permissionDenied", "OpenProcess");
  TokenHandle token;
  if (!OpenProcessToken(process.handle, TOKEN_QUERY, &token.handle)) {
    return common::make_error("permissionDenied", "OpenProcessToken");
  }
  return windows_impl::token_user_sid(token.handle);
}

bool close_app_windows(const std::vector<FoundProcess>& processes) {
  WindowCloseContext context{&processes, false};
  EnumWindows(close_app_window, reinterpret_cast<LPARAM>(&context));
  return context.posted;
}

}  // namespace ovrim::platform
