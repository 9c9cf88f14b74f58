/*
 * Wraps the Windows service control manager behind the ServiceManager and ServiceHandle
 * interfaces. open_service_manager yields a manager, which opens or creates services, and each
 * object owns one system handle and closes it when destroyed. The access rights requested at
 * opening decide which later calls the system permits. Text is converted to wide characters on the
 * way in and to UTF-8 on the way out. Failures come back as Win32 error numbers, so callers can
 * tell them apart.
 */
#include <windows.h>
// windows.h first
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

using windows_impl::to_wide;

// The system call runs as the argument, so GetLastError is read directly after it. Cleanup placed
// between the two could change the number.
Win32Error last_error_or_success(BOOL ok) { return ok ? kErrorSuccess : GetLastError(); }

// Copying is disabled because two copies would close the same handle twice.
class WindowsService final : public ServiceHandle {
 public:
  explicit WindowsService(SC_HANDLE handle) : handle_(handle) {}
  ~WindowsService() override { CloseServiceHandle(handle_); }
  WindowsService(const WindowsService&) = delete;
  WindowsService& operator=(const WindowsService&) = delete;

  Win32Error change_config(const ServiceRegistration& registration) override {
    const std::wstring command = to_wide(registration.command_line);
    const std::wstring display = to_wide(registration.display_name);
    // An empty group and an empty dependency list remove them; the account stays as it is.
    static const wchar_t kNoDependencies[] = L"\0";
    // Null tells ChangeServiceConfigW to leave a setting alone, here the tag, the account and the
    // password. The type, start type, command and display name are always overwritten, so a caller
    // changing one of them must supply the others again.
    return last_error_or_success(ChangeServiceConfigW(
        handle_, SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(registration.start_type),
        SERVICE_ERROR_NORMAL, command.c_str(), L"", nullptr, kNoDependencies, nullptr, nullptr,
        display.c_str()));
  }

  Win32Error set_description(std::string_view description) override {
    std::wstring text = to_wide(description);
    // The structure takes a non-const pointer, so it needs a writable string that lives until the
    // call returns.
    SERVICE_DESCRIPTIONW info{text.data()};
    return last_error_or_success(ChangeServiceConfig2W(handle_, SERVICE_CONFIG_DESCRIPTION, &info));
  }

  // Makes up to two separate changes. If the second fails, the first stays in force although an
  // error is returned.
  Win32Error set_failure_actions(const ServiceFailureActions& actions) override {
    std::vector<SC_ACTION> list;
    for (const auto& action : actions.actions) {
      // Order matters: the first entry answers the first failure, the second the next. {true,
      // 5000}, {false, 0} restarts after five seconds once, then does nothing.
      list.push_back({action.restart ? SC_ACTION_RESTART : SC_ACTION_NONE, action.delay_ms});
    }
    wchar_t empty_message[] = L"";
    wchar_t empty_command[] = L"";
    SERVICE_FAILURE_ACTIONSW info{};
    // Seconds without a failure after which the failure count returns to zero, whereas the action
    // delays are in milliseconds.
    info.dwResetPeriod = actions.reset_period_s;
    info.lpRebootMsg = empty_message;
    info.lpCommand = empty_command;
    info.cActions = static_cast<DWORD>(list.size());
    info.lpsaActions = list.empty() ? nullptr : list.data();
    if (!ChangeServiceConfig2W(handle_, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
      return GetLastError();
    }
    // By default the actions run only when the process ends without reporting that it stopped.
    // This flag extends them to a stop reported with an error code.
    if (!actions.on_error_stop) return kErrorSuccess;
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    return last_error_or_success(
        ChangeServiceConfig2W(handle_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
  }

  SysResult<ServiceConfig> query_config() override {
    DWORD needed = 0;
    // The call with no buffer is meant to fail: ERROR_INSUFFICIENT_BUFFER comes with the size
    // needed, and any other error is real.
    if (!QueryServiceConfigW(handle_, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return Win32Failure{GetLastError()};
    }
    // Aligned storage for the record and the texts that follow it.
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    // The division rounds down and the added element makes up for it: 300 bytes needed give 38
    // elements, or 304 bytes.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(handle_, config,
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
      return Win32Failure{GetLastError()};
    }
    // The text pointers lead into the buffer, so each text is copied out before the buffer goes. A
    // null or unconvertible text becomes an empty string.
    const auto text = [](const wchar_t* wide) {
      return wide == nullptr ? std::string() : windows_impl::to_utf8(wide).value_or(std::string());
    };
    return ServiceConfig{config->dwServiceType, config->dwStartType, text(config->lpBinaryPathName),
                         text(config->lpServiceStartName), text(config->lpDisplayName)};
  }

  SysResult<ServiceProcessStatus> query_status() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // This record has a fixed size, so no sizing call is needed.
    if (!QueryServiceStatusEx(handle_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return Win32Failure{GetLastError()};
    }
    return ServiceProcessStatus{status.dwCurrentState, status.dwWin32ExitCode,
                                status.dwServiceSpecificExitCode, status.dwProcessId};
  }

  // Success does not mean the service has reached its running state; query_status shows that.
  Win32Error start() override { return last_error_or_success(StartServiceW(handle_, 0, nullptr)); }

  Win32Error stop() override {
    // ControlService insists on a place for the status, which is not used here. Success means the
    // request was accepted, and the service may still be stopping.
    SERVICE_STATUS status{};
    return last_error_or_success(ControlService(handle_, SERVICE_CONTROL_STOP, &status));
  }

  // Only marks the service for deletion. It disappears once it has stopped and all open handles to
  // it are closed, including this one.
  Win32Error remove() override { return last_error_or_success(DeleteService(handle_)); }

 private:
  SC_HANDLE handle_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(SC_HANDLE handle) : handle_(handle) {}
  ~WindowsServiceManager() override { CloseServiceHandle(handle_); }
  WindowsServiceManager(const WindowsServiceManager&) = delete;
  WindowsServiceManager& operator=(const WindowsServiceManager&) = delete;

  SysResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                         std::uint32_t access) override {
    const std::wstring wide_name = to_wide(name);
    // The rights are fixed here: a handle opened without the change right, for example, makes
    // change_config fail with access denied.
    SC_HANDLE service = OpenServiceW(handle_, wide_name.c_str(), access);
    if (service == nullptr) return Win32Failure{GetLastError()};
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(service));
  }

  SysResult<std::unique_ptr<ServiceHandle>> create_service(std::string_view name,
                                                           const ServiceRegistration& registration,
                                                           std::uint32_t access) override {
    const std::wstring wide_name = to_wide(name);
    const std::wstring command = to_wide(registration.command_line);
    const std::wstring display = to_wide(registration.display_name);
    // No group, tag, dependencies, account or password: a new service runs as LocalSystem.
    SC_HANDLE service = CreateServiceW(
        handle_, wide_name.c_str(), display.c_str(), access, SERVICE_WIN32_OWN_PROCESS,
        static_cast<DWORD>(registration.start_type), SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    // A name already in use lands here too, since creation never opens the existing service.
    if (service == nullptr) return Win32Failure{GetLastError()};
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(service));
  }

 private:
  SC_HANDLE handle_;
};

}  // namespace

SysResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access) {
  // The two nulls select the local machine and its active service database.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) return Win32Failure{GetLastError()};
  return std::unique_ptr<ServiceManager>(std::make_unique<WindowsServiceManager>(manager));
}

}  // namespace ovrim::platform
