#pragma once
// "--uninstall": removes session protection, both service registrations and the service data.

#include "common/result.hpp"
#include "service/cli/setup_context.hpp"

namespace ovrim::service {

// Each failing step prints "<step>: <detail>" and gives "uninstallFailed"; without access to the
// service manager the result is "approvalRequired", and a data folder that cannot be named gives
// that lookup's code word. What was already removed stays removed; a second run continues.
common::Status uninstall_service(SetupContext& context);

}  // namespace ovrim::service
