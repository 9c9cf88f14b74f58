#pragma once
// "--install" and "--repair": registering the service "OvrimVPN" (or bringing its registration
// up to date), starting it and waiting until it runs.

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/service_manager.hpp"
#include "service/cli/setup_context.hpp"

namespace ovrim::service {

inline constexpr std::string_view kServiceDisplayName = "Ovrim VPN routing service";
inline constexpr std::string_view kServiceDescription =
    "Ovrim VPN protected network routing and signed application updates.";

// The detail printed for a failed call of the service manager; the error number is not shown.
inline constexpr std::string_view kServiceCallFailed = "IO error in winapi call";

// The registration written on every install: own process, automatic start, normal error
// control, the program's path (quoted where it needs to be) without arguments.
platform::ServiceRegistration service_registration(const std::filesystem::path& program);

// Restart after 1 s, 5 s and 10 s; the failure count resets after 60 s without failure.
platform::ServiceFailureActions service_failure_actions();

// Registers or reconfigures "OvrimVPN", starts it and waits up to 80 × 250 ms for it to run.
// Failures print "install: <step>: <detail>" (or "install: service startup timed out") and give
// the validation's or the data folder's code word, "approvalRequired" (no service manager) or
// "serviceUnavailable" (any service-control failure).
common::Status install_service(SetupContext& context);

// Stops the service and installs it again; "busy" while the updater service is registered.
common::Status repair_service(SetupContext& context);

}  // namespace ovrim::service
