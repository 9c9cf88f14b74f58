#pragma once
// Starting a program for the user at the desktop from an elevated process: finding that user's
// token, turning it into a primary token, building the user's environment and starting the
// program with it; and the plain start of a program without a window.
//
// Windows: GetShellWindow, GetWindowThreadProcessId, OpenProcess, OpenProcessToken,
// GetTokenInformation (TokenLinkedToken), DuplicateTokenEx, CreateEnvironmentBlock,
// CreateProcessWithTokenW and CreateProcessW.
// Linux stand-in: the desktop shell's user is the user of the first active session line of
// $OVRIM_ROOT/sessions; Linux has no linked tokens. A token is a uid (with that account's primary
// group and supplementary groups); the user's environment holds HOME, USER, LOGNAME, SHELL and
// PATH from the account database and the machine's OVRIM_ROOT; starting with a token is fork,
// setgid/setgroups/setuid and exec. Started programs get /dev/null as standard input and output.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process_control.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform {

// An access token of a user; closed when destroyed.
class UserToken {
 public:
  struct Native;
  UserToken();
  explicit UserToken(std::unique_ptr<Native> native);
  UserToken(UserToken&&) noexcept;
  UserToken& operator=(UserToken&&) noexcept;
  ~UserToken();
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// A user's environment block; released when destroyed.
class UserEnvironment {
 public:
  struct Native;
  UserEnvironment();
  explicit UserEnvironment(std::unique_ptr<Native> native);
  UserEnvironment(UserEnvironment&&) noexcept;
  UserEnvironment& operator=(UserEnvironment&&) noexcept;
  ~UserEnvironment();
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// The primary token of the user logged on to `session` (WTSQueryUserToken); the system's error
// when there is none. Linux stand-in: the uid of the session's line, kErrorNoToken without one.
SysResult<UserToken> session_user_token(std::uint32_t session);

// The SID text of the token's user as the system writes it, cut at kMaxSidTextUnits units (see
// pipe_caller.hpp); failures carry "permissionDenied".
common::Result<std::u16string> token_user_sid(const UserToken& token);

// The token of the process that owns the desktop's shell window, opened for query and
// duplication after the debugging privilege was enabled; nothing when there is no shell window
// or it cannot be opened.
std::optional<UserToken> open_shell_token();

// The linked token of the own process (the same user's other token when the process is
// elevated); nothing when there is none.
std::optional<UserToken> open_linked_token();

// A primary token made from `token` at impersonation level, with the rights assign-primary,
// duplicate, query, adjust-default and adjust-session-id.
SysResult<UserToken> duplicate_primary_token(const UserToken& token);

// The user's own environment, nothing of this process's inherited.
SysResult<UserEnvironment> create_user_environment(const UserToken& token);

// Starts `program` with `arguments` (not the program name) as the token's user with that
// environment in `working_folder`; `interactive_desktop` names the desktop "winsta0\default".
SysResult<ProcessHandle> start_process_as_user(const UserToken& token,
                                               const UserEnvironment& environment,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const std::filesystem::path& working_folder,
                                               bool interactive_desktop);

// Starts `program` as this process's user with this process's environment, no window and no
// inherited handles, in `working_folder`.
SysResult<ProcessHandle> start_process_hidden(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder);

}  // namespace ovrim::platform
