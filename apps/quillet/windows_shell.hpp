#pragma once
// What the tray app's start-up needs of Windows itself: the window host over the system's
// browser controls, the system's version and theme, and the process's extension-point policy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/windows/windows_host.hpp"
#include "tray/runtime_records.hpp"

namespace ovrim::quillet {

struct WindowsVersion {
  std::uint32_t major = 0;
  std::uint32_t build = 0;
};

// The system's own version (the compatibility layer does not rewrite it); zeros when unreadable.
WindowsVersion windows_version();

// True when the taskbar and tray use the light theme; a missing or odd value reads as dark.
bool system_uses_light_theme();

// The process's extension-point mitigation flags; nullopt when the query fails.
std::optional<std::int64_t> extension_point_policy();

// The window host with the compiled pages, the built-in tray icons and the browser's reports
// going to the run journal, and the pages allowed to fetch from `connect_origins`; fails before any
// window exists when no browser runtime is installed.
common::Result<std::unique_ptr<shell::windows_host::WindowsHost>> start_windows_host(
    shell::HostHandlers handlers, tray::RuntimeRecords& records,
    std::vector<std::string> connect_origins);

}  // namespace ovrim::quillet
