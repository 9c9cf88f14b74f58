#pragma once
// The service's state reports. Every report is of an own-process service with checkpoint 0 and a
// wait hint of 20000 ms; only RUNNING accepts controls (stop, shutdown and power events).

#include <cstdint>
#include <memory>

#include "platform/service_control.hpp"

namespace ovrim::service {

inline constexpr std::uint32_t kWaitHintMs = 20000;
inline constexpr std::uint32_t kRunningControls =
    platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPowerEvent;

class StatusReporter {
 public:
  explicit StatusReporter(std::shared_ptr<platform::ServiceStatusHandle> handle)
      : handle_(std::move(handle)) {}

  // False when the manager did not take the report.
  bool report(platform::ServiceRunState state, std::uint32_t win32_exit_code = 0);

 private:
  std::shared_ptr<platform::ServiceStatusHandle> handle_;
};

}  // namespace ovrim::service
