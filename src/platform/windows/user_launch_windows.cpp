/*
 * Obtains user tokens from a session, from the shell's process or from this process's linked
 * token, and starts programs either under a token or hidden under this process's own identity.
 * Each source ends in wrap, which puts the raw handle into a UserToken. For a launch as a user,
 * the token first yields an environment block, and both then go to start_process_as_user. Both
 * launchers finish in adopt, which turns the system's process information into a ProcessHandle.
 */
#include <windows.h>
// windows.h first
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/command_line.hpp"
#include "platform/user_launch.hpp"
#include "platform/windows/command_line_text.hpp"
#include "platform/windows/process_token.hpp"
#include "platform/windows/user_token_native.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

// These members are defaulted here and not in the class because destroying a unique_ptr to Native
// needs the complete type.
UserToken::UserToken() = default;
UserToken::UserToken(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserToken::UserToken(UserToken&&) noexcept = default;
UserToken& UserToken::operator=(UserToken&&) noexcept = default;
UserToken::~UserToken() = default;

UserEnvironment::UserEnvironment() = default;
UserEnvironment::UserEnvironment(std::unique_ptr<Native> native) : native_(std::move(native)) {}
UserEnvironment::UserEnvironment(UserEnvironment&&) noexcept = default;
UserEnvironment& UserEnvironment::operator=(UserEnvironment&&) noexcept = default;
UserEnvironment::~UserEnvironment() = default;

namespace {

// The handle passes to the returned token, so callers do not close it after this.
UserToken wrap(HANDLE handle) {
  auto native = std::make_unique<UserToken::Native>();
  native->handle = handle;
  return UserToken(std::move(native));
}

// The program in double quotes, then the arguments, each quoted only where it needs to be.

ProcessHandle adopt(PROCESS_INFORMATION& info) {
  // The system returns two handles; the thread's is not needed and would leak if left open, while
  // the process's moves into the result.
  CloseHandle(info.hThread);
  return ProcessHandle(reinterpret_cast<std::intptr_t>(info.hProcess), info.dwProcessId);
}

}  // namespace

SysResult<UserToken> session_user_token(std::uint32_t session) {
  HANDLE token = nullptr;
  // The system grants this call only to highly privileged callers, in practice services running as
  // LocalSystem; others get an error code.
  if (!WTSQueryUserToken(session, &token)) return Win32Failure{GetLastError()};
  return wrap(token);
}

common::Result<std::u16string> token_user_sid(const UserToken& token) {
  return windows_impl::token_user_sid(token.native().handle);
}

std::optional<UserToken> open_shell_token() {
  HWND shell = GetShellWindow();
  DWORD pid = 0;
  // There may be no shell window, for instance when Explorer is not running; a zero process id is
  // treated the same way.
  if (shell == nullptr || GetWindowThreadProcessId(shell, &pid) == 0 || pid == 0) {
    return std::nullopt;
  }
  // The outcome is not checked here, because OpenProcess below decides whether access is enough.
  enable_debug_privilege();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  // TOKEN_DUPLICATE is requested so that duplicate_primary_token can work on the result. The token
  // handle stays valid after the process handle is closed.
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token);
  CloseHandle(process);
  if (!opened) return std::nullopt;
  return wrap(token);
}

// Under User Account Control an administrator's logon has two tokens, one elevated and one
// limited, each linked to the other. This returns the counterpart of the token this process runs
// with, or nothing when there is none.
std::optional<UserToken> open_linked_token() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return std::nullopt;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(own);
  if (!ok || linked.LinkedToken == nullptr) return std::nullopt;
  return wrap(linked.LinkedToken);
}

SysResult<UserToken> duplicate_primary_token(const UserToken& token) {
  HANDLE primary = nullptr;
  // Starting a process with a token needs the assign, duplicate and query rights; the adjust
  // rights allow its defaults and session id to be changed.
  const DWORD rights = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                       TOKEN_ADJUST_SESSIONID;
  if (!DuplicateTokenEx(token.native().handle, rights, nullptr, SecurityImpersonation, TokenPrimary,
                        &primary)) {
    return Win32Failure{GetLastError()};
  }
  return wrap(primary);
}

SysResult<UserEnvironment> create_user_environment(const UserToken& token) {
  void* block = nullptr;
  // FALSE keeps this process's own variables out of the block, leaving those of the user and the
  // system.
  if (!CreateEnvironmentBlock(&block, token.native().handle, FALSE)) {
    return Win32Failure{GetLastError()};
  }
  auto native = std::make_unique<UserEnvironment::Native>();
  native->block = block;
  return UserEnvironment(std::move(native));
}

SysResult<ProcessHandle> start_process_as_user(const UserToken& token,
                                               const UserEnvironment& environment,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const std::filesystem::path& working_folder,
                                               bool interactive_desktop) {
  // The system may modify the command line in place, so it must be a writable string and not a
  // temporary or a literal.
  std::wstring line = windows_impl::command_line_for(program, arguments);
  // A writable array, since lpDesktop is not a pointer to const; it names the interactive window
  // station and its default desktop.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (interactive_desktop) startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  // Blocks from CreateEnvironmentBlock are Unicode, and without CREATE_UNICODE_ENVIRONMENT this
  // one would be read as ANSI text.
  if (!CreateProcessWithTokenW(token.native().handle, 0, program.c_str(), line.data(),
                               CREATE_UNICODE_ENVIRONMENT, environment.native().block,
                               working_folder.c_str(), &startup, &info)) {
    return Win32Failure{GetLastError()};
  }
  return adopt(info);
}

SysResult<ProcessHandle> start_process_hidden(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder) {
  std::wstring line = windows_impl::command_line_for(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The child inherits no handles, takes over this process's environment because the block is
  // null, and gets no console window.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, working_folder.c_str(), &startup, &info)) {
    return Win32Failure{GetLastError()};
  }
  return adopt(info);
}

}  // namespace ovrim::platform
