#pragma once
// Choosing a program or folder for a per-application exception: a picker dialog run by Windows
// PowerShell from the system folder, its script travelling in the environment only, and what it
// wrote to standard output taken as the choice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process/child_process.hpp"

namespace ovrim::features {

inline constexpr std::string_view kPickerProgramBelowSystemRoot =
    "System32\\WindowsPowerShell\\v1.0\\powershell.exe";

std::string_view app_picker_script();

// The picker's program: the SystemRoot folder joined with PowerShell's place below it.
std::string picker_program_text(std::string_view system_root);
// The arguments, in order; the last one runs the script held in the environment.
std::vector<std::string> picker_arguments();
// The four variables the picker gets besides the inherited environment.
platform::EnvironmentChanges picker_environment(std::optional<std::uint64_t> owner, bool russian,
                                                std::string_view own_path);

// What the picker run needs from the system.
struct PickerSystem {
  std::function<std::optional<std::string>()> system_root;
  std::function<std::optional<std::string>()> own_executable;
  // The program file a Windows path names here.
  std::function<std::filesystem::path(std::string_view)> program_file;
};

PickerSystem system_picker_system();

// The chosen path, nothing when the user chose nothing, or a failure (the caller falls back to
// the native dialog on any failure). Waits for the user without a time limit.
common::Result<std::optional<std::string>> run_app_picker(const PickerSystem& system,
                                                          std::optional<std::uint64_t> owner,
                                                          bool russian);

}  // namespace ovrim::features
