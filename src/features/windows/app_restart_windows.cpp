// The restart's Windows parts: the elevation of this program's token, and the start of the
// application with this program's environment and standard handles.

#include <windows.h>

#include "features/app_restart.hpp"
#include "platform/app/windows/owned_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::features {

// An empty result means the elevation could not be read, which is a different answer from false.
std::optional<bool> platform_process_elevated() {
  platform::windows_impl::OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return std::nullopt;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::nullopt;
  }
  return elevation.TokenIsElevated != 0;
}

common::Status platform_start_program(std::string_view path) {
  // The application's own folder becomes its working folder, so a path without one ends the start
  // before any process exists.
  const auto folder = program_folder_text(path);
  if (!folder) return common::make_error(kRestartManually, "no folder");
  const std::wstring program = platform::windows_impl::to_wide(path);
  const std::wstring folder_wide = platform::windows_impl::to_wide(*folder);
  // CreateProcessW may write into its command line, hence a mutable string passed through data().
  // The quotes keep a path with spaces as one argument.
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The null environment block gives the application a copy of this program's environment.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder_wide.c_str(), &startup, &info)) {
    return common::make_error(kReopenFailed, "CreateProcessW");
  }
  // Both handles belong to the caller after a successful start; closing them does not end the
  // application.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace ovrim::features
