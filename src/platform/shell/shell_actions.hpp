#pragma once
// Programs started elevated through the shell, targets (links, settings pages) handed to the
// shell to open, and the system's restart prompt.
//
// Windows: COM initialised on the calling thread (apartment-threaded, OLE 1 DDE off) around
// ShellExecuteExW with the verb "runas" and SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI; and
// ShellExecuteW with the verb "open"; RestartDialogEx for a planned reboot (application,
// reconfiguration).
// Linux stand-in (no prompt and no browser exist there):
// - an elevated start runs the program directly with the parameters split at blanks, standard
//   streams on the null device; only a root process can give elevation, any other caller gets
//   kErrorAccessDenied. The file $OVRIM_ROOT/shell/elevation holding "cancel" makes every start
//   answer kErrorCancelled, as a user who refuses the prompt. Each start that runs is recorded as
//   one line "<file> <parameters>" in $OVRIM_ROOT/shell/elevated.txt.
// - an opened target is recorded as one line in $OVRIM_ROOT/shell/opened.txt and answered with
//   42; the file $OVRIM_ROOT/shell/open-refused makes every open answer 5 (access denied), and an
//   unset OVRIM_ROOT or a failed write answers 2 (file not found).
// - the restart prompt appends the line "reboot" to $OVRIM_ROOT/shell/restart.txt.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/process_control.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform {

inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorCancelled = 1223;

// Show-window values.
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;

// The shell's "open" answers above this value mean success.
inline constexpr std::intptr_t kShellOpenFailureLimit = 32;

// Starts `file` with `parameters` through the elevation prompt. The handle of the started
// process, kErrorInvalidHandle when the shell gave none, or the shell's error.
SysResult<ProcessHandle> run_elevated(const std::filesystem::path& file,
                                      std::string_view parameters, int show);

// The shell's answer to opening `target` (UTF-8) with the verb "open" in a normal window.
std::intptr_t shell_open(std::string_view target);

// Shows the system's dialog that offers to restart the computer (no prompt text of ours) and
// returns once it is closed; its answer is the system's to act on.
void restart_prompt();

}  // namespace ovrim::platform
