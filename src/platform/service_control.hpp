#pragma once
// The service's side of the system's service manager: handing the process to the manager's
// dispatcher, registering the control handler and reporting the service's state.
//
// Windows: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and SetServiceStatus.
//
// Linux stand-in. A small service manager of our own (a separate program) keeps its state under
// $OVRIM_ROOT/services, one folder per registered service <name>:
//
//   $OVRIM_ROOT/services/<name>/config.json
//       Written by the manager when it registers or reconfigures the service; the service never
//       reads it. One JSON object: {"binaryPath": text, "arguments": [text...], "displayName":
//       text, "description": text, "startType": "auto" | "demand" | "disabled", "account": text,
//       "failureActions": {"resetPeriodSeconds": number, "actions": [{"type": "none" | "restart",
//       "delayMs": number}...], "nonCrashFailures": bool}}.
//   $OVRIM_ROOT/services/<name>/status
//       Written by the service process on every report, replaced atomically: one line
//       "<STATE> <pid> <win32ExitCode> <checkpoint> <waitHintMs>\n" with STATE one of STOPPED,
//       START_PENDING, STOP_PENDING, RUNNING and the numbers in decimal.
//
// The manager starts a service as a child process with OVRIM_SERVICE_NAME=<name> in its
// environment; a process started any other way is not the service (as a program started from a
// console on Windows). Controls are signals to the pid of the status line: SIGTERM is the stop
// control and SIGUSR1 the power-resume event. The manager sends them only while the status line
// says RUNNING, the one state that accepts controls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::platform {

enum class ServiceRunState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// Controls a running service may accept.
inline constexpr std::uint32_t kAcceptStop = 0x01;
inline constexpr std::uint32_t kAcceptShutdown = 0x04;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;

// Control codes and power events as the manager delivers them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

struct ServiceStatusReport {
  ServiceRunState state = ServiceRunState::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// The handle a registration gives back; the service reports its state through it.
class ServiceStatusHandle {
 public:
  virtual ~ServiceStatusHandle() = default;
  // False when the manager did not take the report.
  virtual bool report(const ServiceStatusReport& status) = 0;
};

// Runs on the manager's control thread with the control code and, for power events, the event
// type; its result is the answer to the manager (0 or a Win32 error number). It must not block.
using ServiceControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

// Hands the process to the manager's dispatcher as the one service `name`: `service_main` runs on
// a thread of the dispatcher, and this returns once it has returned. "serviceUnavailable" when the
// process was not started by the manager as that service. On Linux it must be called before the
// process starts any other thread (the control signals are blocked in every thread).
common::Status run_service_dispatcher(std::string_view name, std::function<void()> service_main);

// Registers `handler` for the service `name`, from inside its `service_main`. Gives the status
// handle, or "serviceUnavailable" when the manager refuses the registration.
common::Result<std::shared_ptr<ServiceStatusHandle>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler);

}  // namespace ovrim::platform
