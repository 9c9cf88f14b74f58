#pragma once
// The eight PowerShell collectors. Each runs its script (shipped as a file of its own and
// compiled in unchanged) through the runner; "proxy" then reduces its two URL values, "modules"
// first names the collecting process.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "diagnostics/powershell_runner.hpp"

namespace ovrim::diagnostics {

// The script text of a collector ("dns", "proxy", "networkExtensions", "environment", "service",
// "os-incidents", "modules", "service-events"); empty for any other name.
std::string_view collector_script(std::string_view name);

// The "modules" script for the process `pid`: every "COLLECTOR_PID" replaced by its decimal id.
std::string modules_script(std::uint32_t pid);

common::json::Value collect_dns(const PowerShellHost& host);
common::json::Value collect_proxy(const PowerShellHost& host);
common::json::Value collect_network_extensions(const PowerShellHost& host);
common::json::Value collect_environment(const PowerShellHost& host);
common::json::Value collect_service(const PowerShellHost& host);
common::json::Value collect_os_incidents(const PowerShellHost& host);
common::json::Value collect_modules(const PowerShellHost& host);
common::json::Value collect_service_events(const PowerShellHost& host);

}  // namespace ovrim::diagnostics
