#pragma once
// The running instances of an application that the user may be asked to restart: the processes
// of one program file in the caller's own logon session and user, and the request to their
// windows to close.
//
// Windows: ProcessIdToSessionId, OpenProcessToken with the token's user SID, and EnumWindows with
// WM_CLOSE posted to visible, enabled, unowned windows. Linux stand-in: a process's session is
// its uid's line in $OVRIM_ROOT/sessions and its user the SID the stand-in gives its uid; there
// are no windows, so no close request is ever posted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/app_processes.hpp"

namespace ovrim::platform {

inline constexpr std::string_view kRestartManually = "restartManually";

// The logon session a process runs in; nothing when it cannot be read.
std::optional<std::uint32_t> process_session_id(std::uint32_t pid);

// The SID text of the user of a process's token. Failure: "permissionDenied" (the process or its
// token cannot be opened or read), "invalidConfiguration" (no usable text).
common::Result<std::u16string> process_owner_sid(std::uint32_t pid);

// The instances of the program at `path` (a normalised executable path) in the caller's session
// and user, opened so they can be waited for, in snapshot order; the caller's own process never.
// Instances of other sessions or users, or whose session or user cannot be read, are dropped and
// their handles closed. Failures: "restartManually" (the caller's own session or token cannot be
// read), the caller's SID word, and "appCloseFailed" with the lines of find_app_processes written
// to standard error.
common::Result<std::vector<FoundProcess>> restart_app(std::string_view path);

// Posts WM_CLOSE to every visible, enabled, unowned top-level window of the given processes. True
// when at least one post succeeded.
bool close_app_windows(const std::vector<FoundProcess>& processes);

}  // namespace ovrim::platform
