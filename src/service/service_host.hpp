#pragma once
// The service host: what runs when the service manager starts the service "OvrimVPN". It
// registers the control handler, reports START_PENDING, runs the start steps, builds the async
// runtime (one worker thread per logical processor) and drives `run_service` on it until the loop
// ends, shuts the runtime down, records the stop in the journal, lets the journal write out and
// reports STOPPED (Win32 exit code 1 when the run ended with a code word).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/service_control.hpp"
#include "service/connection_engine.hpp"
#include "service/run_loop.hpp"
#include "service/startup.hpp"

namespace ovrim::service {

inline constexpr std::string_view kServiceName = "OvrimVPN";
inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\OvrimVPN.v1";

using RegisterHandlerFn =
    std::function<common::Result<std::shared_ptr<platform::ServiceStatusHandle>>(
        std::string_view, platform::ServiceControlHandler)>;

// Everything the host uses from outside; the defaults are this machine's.
struct ServiceOptions {
  std::string service_name{kServiceName};
  RegisterHandlerFn register_handler = platform::register_service_control_handler;
  std::shared_ptr<StartupSteps> startup;     // null: the real start steps
  std::shared_ptr<PipeServer> pipes;         // null: the system's pipe kServicePipeName
  std::shared_ptr<ConnectionEngine> engine;  // null: the connection engine of this build
  std::shared_ptr<ServiceWork> work;         // null: the poll and engine stop over `engine`
  std::shared_ptr<Dispatcher> dispatcher;    // null: the command handlers of this build
  Timers* timers = &runtime_timers();
  CallerQueriesFactory caller_queries = platform::pipe_caller_queries;
  unsigned worker_threads = 0;  // 0: one per logical processor
};

// The service's entry, on a thread of the manager's dispatcher; returns after STOPPED was
// reported, or at once when the handler cannot be registered.
void service_main(const ServiceOptions& options);

// The program without arguments: hands the process to the manager's dispatcher with
// `service_main`. Gives the process's exit code: 0 once the service has stopped; 1 after the line
// "serviceUnavailable" on standard error when the process was not started as the service.
int run_as_service(const ServiceOptions& options = {});

}  // namespace ovrim::service
