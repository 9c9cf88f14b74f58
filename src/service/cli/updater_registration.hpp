#pragma once
// The service-manager steps the setup verbs share with the updater: whether the updater service
// "OvrimVPNUpdater" is registered, stopping the service "OvrimVPN", and removing the updater
// service.

#include "common/result.hpp"
#include "service/cli/setup_context.hpp"

namespace ovrim::service {

// True when "OvrimVPNUpdater" is registered. "serviceUnavailable" after a line on standard error
// when the service manager cannot say.
common::Result<bool> query_updater_registration(SetupContext& context);

// Stops "OvrimVPN" and waits up to 60 × 250 ms for it to stop; an absent service counts as
// stopped. "approvalRequired" without access to the service manager, "serviceUnavailable" for
// any other failure or when the service does not stop in time.
common::Status stop_main_service(SetupContext& context);

// Stops "OvrimVPNUpdater" (waiting up to 20 × 250 ms) and deletes it, ignoring every failure.
void remove_updater_service(SetupContext& context);

}  // namespace ovrim::service
