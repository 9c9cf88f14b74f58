/*
 * Connects the process to the Windows service control manager, whose callbacks are plain
 * functions, while callers supply std::function objects. The service entry travels through a
 * process-wide slot, and a control handler through the context pointer given at registration.
 * run_service_dispatcher fills the slot before it starts the dispatcher, which then calls the
 * entry on another thread. Status goes back through the handle that registration returns.
 */
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/service_control.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

// One service per process: the dispatcher's table can only name a plain function, which finds the
// entry and the handler here.
struct ServiceSlot {
  std::mutex mutex;
  std::function<void()> service_main;
  ServiceControlHandler handler;
};

ServiceSlot& slot() {
  // Built on first use, and the language makes that initialisation thread-safe.
  static ServiceSlot s;
  return s;
}

void WINAPI service_main_thunk(DWORD, LPWSTR*) {
  std::function<void()> entry;
  {
    // The entry is copied under the lock and called after it is released, so the mutex is not held
    // for as long as the service runs.
    std::lock_guard lock(slot().mutex);
    entry = slot().service_main;
  }
  if (entry) entry();
}

DWORD WINAPI handler_thunk(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  // The context is the heap-allocated handler that register_service_control_handler stored, so it
  // is still alive whenever the manager calls.
  const auto* handler = static_cast<const ServiceControlHandler*>(context);
  return (*handler)(control, event_type);
}

class ScmStatusHandle final : public ServiceStatusHandle {
 public:
  explicit ScmStatusHandle(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  bool report(const ServiceStatusReport& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = kServiceWin32OwnProcess;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    // Windows reads this field only when the general exit code is ERROR_SERVICE_SPECIFIC_ERROR.
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.wait_hint_ms;
    return SetServiceStatus(handle_, &s) != FALSE;
  }

 private:
  // Status handles need no closing, hence no destructor.
  SERVICE_STATUS_HANDLE handle_;
};

}  // namespace

// On success this blocks until the service has stopped, so the calling thread is given up to the
// dispatcher.
common::Status run_service_dispatcher(std::string_view name, std::function<void()> service_main) {
  {
    std::lock_guard lock(slot().mutex);
    slot().service_main = std::move(service_main);
  }
  std::wstring table_name = windows_impl::to_wide(name);
  // The table needs a writable name, which is why table_name is a non-const local. The null pair
  // marks its end.
  SERVICE_TABLE_ENTRYW table[] = {{table_name.data(), service_main_thunk}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return common::make_error("serviceUnavailable", "StartServiceCtrlDispatcherW failed, error " +
                                                        std::to_string(GetLastError()));
  }
  return {};
}

common::Result<std::shared_ptr<ServiceStatusHandle>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler) {
  // The handler lives for the rest of the process: the manager may call it until the process ends.
  static std::mutex handlers_mutex;
  static std::vector<std::unique_ptr<ServiceControlHandler>> handlers;
  ServiceControlHandler* context = nullptr;
  {
    std::lock_guard lock(handlers_mutex);
    // Growth of the vector moves the unique_ptrs but not the handlers they own, so earlier context
    // pointers stay valid.
    handlers.push_back(std::make_unique<ServiceControlHandler>(std::move(handler)));
    context = handlers.back().get();
  }
  const std::wstring wide_name = windows_impl::to_wide(name);
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(wide_name.c_str(), handler_thunk, context);
  if (handle == nullptr) {
    return common::make_error("serviceUnavailable", "RegisterServiceCtrlHandlerExW failed, error " +
                                                        std::to_string(GetLastError()));
  }
  return std::shared_ptr<ServiceStatusHandle>(std::make_shared<ScmStatusHandle>(handle));
}

}  // namespace ovrim::platform
