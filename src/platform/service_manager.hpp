#pragma once
// The manager's side of the system's service manager: registering, configuring, starting,
// querying, stopping and deleting services (the service's own side is service_control.hpp).
//
// Windows: OpenSCManagerW, OpenServiceW, CreateServiceW, ChangeServiceConfigW,
// ChangeServiceConfig2W, QueryServiceStatusEx, StartServiceW, ControlService and DeleteService.
//
// Linux stand-in: the service manager of our own described in service_control.hpp, kept under
// $OVRIM_ROOT/services/<name>/ (config.json written here, status written by the service and, for
// the transitions only the manager sees, here). A started service is a detached process running
// the registered program with OVRIM_SERVICE_NAME=<name> and OVRIM_ROOT in an environment of its
// own. A status line whose process has gone away without reporting STOPPED reads as STOPPED with
// Win32 exit code 1067, as the system reports a service process that ended unexpectedly.
// Services are removed when deleted while stopped, else once their process has gone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

// Rights on the manager.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;

// Rights on a service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;

// Service states as the manager reports them. A reported number outside 1 to 7 is possible.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStateContinuePending = 5;
inline constexpr std::uint32_t kStatePausePending = 6;
inline constexpr std::uint32_t kStatePaused = 7;

enum class ServiceStartType : std::uint32_t { kAuto = 2, kDemand = 3, kDisabled = 4 };

// What create and reconfigure write. The service always runs in its own process with normal error
// control and no load-order group, tag or dependencies; a new service runs as LocalSystem and an
// existing one keeps its account.
struct ServiceRegistration {
  std::string command_line;  // the image path, quoted where needed, and any arguments
  std::string display_name;
  ServiceStartType start_type = ServiceStartType::kDemand;
};

struct ServiceFailureAction {
  bool restart = false;  // false: no action
  std::uint32_t delay_ms = 0;
};

struct ServiceFailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<ServiceFailureAction> actions;  // first, second and subsequent failures
  // True also applies the actions when the service stops with an error code rather than
  // crashing; false leaves that setting as it is.
  bool on_error_stop = false;
};

// A service's registration as the manager holds it.
struct ServiceConfig {
  std::uint32_t service_type = 0;  // 0x10: own process
  std::uint32_t start_type = 0;    // the numbers of ServiceStartType, among others
  std::string command_line;        // the image path as registered, with its arguments
  std::string account;             // "LocalSystem" for the local system account
  std::string display_name;
};

// The extended status of a service.
struct ServiceProcessStatus {
  std::uint32_t state = kStateStopped;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t process_id = 0;
};

// An open service; closed when destroyed.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Win32Error change_config(const ServiceRegistration& registration) = 0;
  virtual Win32Error set_description(std::string_view description) = 0;
  virtual Win32Error set_failure_actions(const ServiceFailureActions& actions) = 0;
  virtual SysResult<ServiceProcessStatus> query_status() = 0;
  virtual SysResult<ServiceConfig> query_config() = 0;
  // Starts the service with no arguments.
  virtual Win32Error start() = 0;
  // Sends the stop control.
  virtual Win32Error stop() = 0;
  // Marks the service for deletion.
  virtual Win32Error remove() = 0;
};

// An open connection to the local machine's service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual SysResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                                 std::uint32_t access) = 0;
  virtual SysResult<std::unique_ptr<ServiceHandle>> create_service(
      std::string_view name, const ServiceRegistration& registration, std::uint32_t access) = 0;
};

SysResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access);

}  // namespace ovrim::platform
