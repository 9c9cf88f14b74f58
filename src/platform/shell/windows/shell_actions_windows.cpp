/*
 * Passes each request to the Windows shell after converting its text to UTF-16. Only the elevated
 * start sets up COM itself, and it hands the new process's handle to the caller in a
 * ProcessHandle.
 */
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "platform/shell/shell_actions.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

using windows_impl::to_wide;

SysResult<ProcessHandle> run_elevated(const std::filesystem::path& file,
                                      std::string_view parameters, int show) {
  // `execute` holds bare pointers into these two strings, so they must outlive the ShellExecuteExW
  // call.
  const std::wstring path = file.wstring();
  const std::wstring arguments = to_wide(parameters);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  execute.hwnd = nullptr;
  execute.lpVerb = L"runas";
  execute.lpFile = path.c_str();
  execute.lpParameters = arguments.c_str();
  execute.lpDirectory = nullptr;
  execute.nShow = show;
  const BOOL started = ShellExecuteExW(&execute);
  // Read before CoUninitialize, which could replace the thread's last error.
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  // S_FALSE, for COM already initialised on this thread, also counts as success and needs its
  // matching call; a failed initialisation must not be balanced.
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) return Win32Failure{static_cast<Win32Error>(error)};
  // The shell can succeed without starting a new process, and then gives no handle.
  if (execute.hProcess == nullptr) return Win32Failure{kErrorInvalidHandle};
  return ProcessHandle(reinterpret_cast<std::intptr_t>(execute.hProcess),
                       static_cast<std::uint32_t>(GetProcessId(execute.hProcess)));
}

std::intptr_t shell_open(std::string_view target) {
  const std::wstring text = to_wide(target);
  HINSTANCE answer = ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // The HINSTANCE is no real handle here, just a number to compare with kShellOpenFailureLimit.
  return reinterpret_cast<std::intptr_t>(answer);
}

void restart_prompt() {
  // SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_RECONFIG
  constexpr DWORD kPlannedReconfiguration = 0x80040004;
  (void)RestartDialogEx(nullptr, nullptr, EWX_REBOOT, kPlannedReconfiguration);
}

}  // namespace ovrim::platform
