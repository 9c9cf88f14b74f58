#pragma once
// "--stop-app" and "--find-app": the desktop programs that run from the installation folder.

#include <string_view>

#include "common/result.hpp"
#include "service/cli/setup_context.hpp"

namespace ovrim::service {

// The launcher and the desktop program, handled in this order.
#if defined(_WIN32)
inline constexpr std::string_view kLauncherProgramFile = "ardenix.exe";
inline constexpr std::string_view kDesktopProgramFile = "quillet.exe";
#else
inline constexpr std::string_view kLauncherProgramFile = "ardenix";
inline constexpr std::string_view kDesktopProgramFile = "quillet";
#endif

// Ends every process of the two programs that runs from the installation folder (exit code 1),
// then proves both files can be opened exclusively for writing; repeats every 250 ms until then,
// all within one 30 s deadline. Failures print one line and give "appCloseFailed",
// "appRunning", "fileAccessDenied", "fileSharingViolation", "fileOpenFailed" or the
// installation folder's code word.
common::Status stop_desktop_app(SetupContext& context);

// Whether a process of either program runs from the installation folder.
common::Result<bool> find_desktop_app(SetupContext& context);

}  // namespace ovrim::service
