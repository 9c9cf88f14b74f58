#pragma once
// Whether an update holds the installation, so that no connection may start.

#include <optional>
#include <string>

#include "service/service_state.hpp"

namespace ovrim::service {

// The update status, refreshed first: "updateRepairRequired" when the progress carries that error
// (looked at first), "updateRequired" while an update installs, else nothing.
std::optional<std::string> check_update_gate(UpdateState& update);

}  // namespace ovrim::service
