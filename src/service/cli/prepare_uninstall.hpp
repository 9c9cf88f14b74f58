#pragma once
// "--prepare-uninstall": stops the service and has the desktop program remove the user's account
// data while the program files are still in place.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/process_control.hpp"
#include "service/cli/setup_context.hpp"

namespace ovrim::service {

inline constexpr std::string_view kCleanupSwitch = "--cleanup-for-uninstall";

// What the desktop program's clean-up exit code means, as printed.
std::string cleanup_result_text(std::uint32_t exit_code);

// Starts the desktop program's clean-up mode as this process's user, without a window, in the
// installation folder. "uninstallFailed" after the line "start cleanup process: Win32 error <n>".
common::Result<platform::ProcessHandle> start_cleanup_process(
    const SetupContext& context, const std::filesystem::path& desktop_program,
    const std::filesystem::path& install_folder);

// Every failure prints "<step>: <detail>" and gives "uninstallFailed" (or the installation
// folder's code word); a failure after the service was stopped restarts it with
// `install_service` and prints whether that worked, and the result stays the failure's.
common::Status prepare_uninstall(SetupContext& context);

}  // namespace ovrim::service
