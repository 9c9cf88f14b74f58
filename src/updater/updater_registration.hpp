#pragma once
// The second Windows service, "OvrimVPNUpdater", that runs the updater worker.
#include <string_view>

#include "common/result.hpp"

namespace ovrim::updater {

inline constexpr std::string_view kUpdaterServiceName = "OvrimVPNUpdater";

// Whether the updater service is registered. "serviceUnavailable" when the service manager cannot
// be asked; a line on standard error says why.
common::Result<bool> query_updater_registration();

}  // namespace ovrim::updater
