#pragma once
// The second Windows service, "OvrimVPNUpdater", that runs the updater worker: its registration,
// the check that a registration found under that name is the system's own, and the operations
// the update code performs on it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/service_manager.hpp"
#include "updater/journal.hpp"

namespace ovrim::updater {

inline constexpr std::string_view kUpdaterServiceName = "OvrimVPNUpdater";
inline constexpr std::string_view kUpdaterDisplayName = "Ovrim VPN update recovery";
inline constexpr std::string_view kApplyUpdateVerb = "--apply-update";
inline constexpr std::string_view kWorkerFile = "worker.exe";

// What the creator of the registration keeps, and what every later opener asks for.
inline constexpr std::uint32_t kUpdaterServiceRights =
    platform::kServiceDelete | platform::kServiceStart | platform::kServiceStop |
    platform::kServiceQueryStatus | platform::kServiceChangeConfig;

// Restart after 5 s, 15 s and 60 s, then nothing; the count starts again after a day.
platform::ServiceFailureActions updater_failure_actions();

using ServiceManagerOpener =
    std::function<platform::SysResult<std::unique_ptr<platform::ServiceManager>>(std::uint32_t)>;

// The system's service manager.
ServiceManagerOpener system_service_manager();

// The quoted worker path followed by the single argument "--apply-update".
std::string updater_command_line(const std::filesystem::path& worker);

// Whether a registration is the one this system makes for `worker`: its own process; the program
// line, trimmed and split at its first blank outside double quotes, names `worker` (ASCII case
// ignored, surrounding quotes dropped) followed by exactly "--apply-update"; the local system
// account; automatic or disabled start.
bool is_own_updater_registration(const platform::ServiceConfig& config,
                                 const std::filesystem::path& worker);

// Whether the updater service is registered. "serviceUnavailable" when the service manager cannot
// be asked; a line on standard error says why.
common::Result<bool> query_updater_registration(
    const ServiceManagerOpener& open = system_service_manager());

// The registration, opened with kUpdaterServiceRights and the right to read its configuration,
// when it exists and is the system's own; a null handle when it does not exist.
// "approvalRequired" without access to the service manager, "busy" when it cannot be opened,
// "serviceUnavailable" when its configuration cannot be read, "updateInvalid" when it belongs to
// someone else.
common::Result<std::unique_ptr<platform::ServiceHandle>> open_updater_registration(
    const ServiceManagerOpener& open = system_service_manager());

// Disables a stopped updater service so that it is not started again. "busy" while it runs (or,
// when rolling back, when it stopped cleanly and is still enabled: the worker finished its own
// way), "serviceUnavailable" when the manager cannot say.
common::Status disable_updater_service(platform::ServiceHandle& service, UpdatePhase phase);

// Starts it with no arguments; gives the system's error number.
platform::Win32Error start_updater_service(platform::ServiceHandle& service);

// "updateFailed" when the manager refuses the failure actions.
common::Status set_updater_failure_actions(platform::ServiceHandle& service);

}  // namespace ovrim::updater
