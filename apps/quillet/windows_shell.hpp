#pragma once
// The tray app of the Windows build past its clean-up mode: one instance per user session whose
// windows show the compiled pages in native browser controls.

#include <string>
#include <vector>

namespace ovrim::quillet {

// Runs until the app quits; the process's exit code.
int run_windows_shell(const std::vector<std::string>& args);

}  // namespace ovrim::quillet
