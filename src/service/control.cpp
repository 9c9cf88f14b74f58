/*
 * Turns a control code into an answer for the service manager and at most one signal. Stop and
 * shutdown signal `stop`; power events go on to a second switch, where only the resume types
 * signal `resume`. Codes listed in the switches are answered with 0, the others with 120.
 */
#include "service/control.hpp"

#include "platform/service_control.hpp"

namespace ovrim::service {

namespace {

// Power events.
constexpr std::uint32_t kQuerySuspend = 0;
constexpr std::uint32_t kQuerySuspendFailed = 2;
constexpr std::uint32_t kSuspend = 4;
constexpr std::uint32_t kResumeCritical = 6;
constexpr std::uint32_t kResumeSuspend = 7;
constexpr std::uint32_t kBatteryLow = 9;
constexpr std::uint32_t kPowerStatusChange = 10;
constexpr std::uint32_t kOemEvent = 11;

// For example, type 7 signals `resume` and returns 0, type 4 returns 0 without a signal, and type
// 8 reaches the default and returns 120.
std::uint32_t handle_power_event(std::uint32_t event_type, ServiceNotifications& notifications) {
  switch (event_type) {
    case platform::kPowerResumeAutomatic:
    case kResumeSuspend:
    case kResumeCritical:
      // Windows can report one wake-up twice, first as automatic and then as type 7; both end in
      // the same notification.
      notifications.resume.signal();
      return kNoError;
    case kQuerySuspend:
    case kQuerySuspendFailed:
    case kSuspend:
    case kBatteryLow:
    case kPowerStatusChange:
    case kOemEvent:
      return kNoError;
    default:
      return kCallNotImplemented;
  }
}

}  // namespace

std::uint32_t handle_control(std::uint32_t control, std::uint32_t event_type,
                             ServiceNotifications& notifications) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown:
      notifications.stop.signal();
      return kNoError;
    case platform::kControlInterrogate:
      return kNoError;
    case platform::kControlPowerEvent:
      return handle_power_event(event_type, notifications);
    default:
      return kCallNotImplemented;
  }
}

}  // namespace ovrim::service
