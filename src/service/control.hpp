#pragma once
// What the service manager's controls do: the control handler only signals one of the two
// notifications the run loop listens to, and answers the manager at once.

#include <cstdint>

#include "service/notification.hpp"

namespace ovrim::service {

struct ServiceNotifications {
  Notification stop;    // stop and shutdown controls
  Notification resume;  // the system resumed from sleep
};

// Win32 answers of the handler.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

// The answer to `control` (with the power event's type for power events), after signalling the
// notification it asks for. Never blocks.
std::uint32_t handle_control(std::uint32_t control, std::uint32_t event_type,
                             ServiceNotifications& notifications);

}  // namespace ovrim::service
