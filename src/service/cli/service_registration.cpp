/*
 * Brings the service's registration to one fixed state, starts the service and waits for it to
 * run. install_service checks the program, protects the data folder, opens the journal and then
 * the service manager, and hands over to register_and_start, which opens or creates the service
 * and writes its settings before starting it. The first failing step ends the run and becomes a
 * code word. repair_service puts two checks and a stop in front and then goes through the same
 * install.
 */
#include "service/cli/service_registration.hpp"

#include "platform/command_line.hpp"
#include "platform/product_folders.hpp"
#include "service/cli/updater_registration.hpp"
#include "service/service_host.hpp"

namespace ovrim::service {

namespace {

using platform::ServiceHandle;

constexpr std::string_view kServiceUnavailable = "serviceUnavailable";

void install_line(const SetupContext& context, std::string_view step, std::string_view detail) {
  context.console.error_line("install: " + std::string(step) + ": " + std::string(detail));
}

// Relies on the documented states being consecutive numbers, stopped (1) to paused (7), so a value
// such as 9 falls outside.
bool is_documented_state(std::uint32_t state) {
  return state >= platform::kStateStopped && state <= platform::kStatePaused;
}

// Win32 code 1066 only says that the service set its own code, which is in the second field: 1066
// with 5 gives ServiceSpecific(5), 1067 with 0 gives Win32(1067).
std::string exit_code_detail(const platform::ServiceProcessStatus& status) {
  if (status.win32_exit_code == platform::kErrorServiceSpecificError) {
    return "ServiceSpecific(" + std::to_string(status.service_specific_exit_code) + ")";
  }
  return "Win32(" + std::to_string(status.win32_exit_code) + ")";
}

// Opens and rewrites the registration, or creates it.
std::unique_ptr<ServiceHandle> register_service(const SetupContext& context,
                                                platform::ServiceManager& manager,
                                                const platform::ServiceRegistration& registration) {
  auto opened = manager.open_service(kServiceName, kServiceRights);
  if (opened) {
    if ((*opened)->change_config(registration) != platform::kErrorSuccess) {
      install_line(context, "configure service", kServiceCallFailed);
      return nullptr;
    }
    return std::move(*opened);
  }
  // Only a missing service leads on to creating one; any other open error, such as access denied,
  // ends here.
  if (opened.error() != platform::kErrorServiceDoesNotExist) {
    install_line(context, "open service", kServiceCallFailed);
    return nullptr;
  }
  auto created = manager.create_service(kServiceName, registration, kServiceRights);
  if (!created) {
    install_line(context, "create service", kServiceCallFailed);
    return nullptr;
  }
  return std::move(*created);
}

// Polls the service until it runs, stops, or the polls are used up.
bool wait_for_running(const SetupContext& context, ServiceHandle& service) {
  for (unsigned poll = 0; poll < context.limits.start_polls; ++poll) {
    const auto status = service.query_status();
    if (!status) {
      install_line(context, "query startup", kServiceCallFailed);
      return false;
    }
    if (status->state == platform::kStateRunning) return true;
    if (status->state == platform::kStateStartPending) {
      // Sleeps after each pending answer, the last included: 80 polls at 250 ms make 20 s before
      // the timeout line.
      context.sleep(context.limits.poll_interval);
      continue;
    }
    if (!is_documented_state(status->state)) {
      install_line(context, "query startup",
                   "invalid service status value " + std::to_string(status->state));
      return false;
    }
    // Any documented state other than running or start pending ends the wait, so a paused service
    // is reported here as well.
    install_line(context, "service stopped during startup", exit_code_detail(*status));
    return false;
  }
  context.console.error_line("install: service startup timed out");
  return false;
}

// Registers, describes and configures the service, starts it and waits for it to run; false
// after the failure's line.
bool register_and_start(const SetupContext& context, platform::ServiceManager& manager,
                        const std::filesystem::path& program) {
  const auto service = register_service(context, manager, service_registration(program));
  if (!service) return false;
  if (service->set_description(kServiceDescription) != platform::kErrorSuccess) {
    install_line(context, "describe service", kServiceCallFailed);
    return false;
  }
  if (service->set_failure_actions(service_failure_actions()) != platform::kErrorSuccess) {
    install_line(context, "configure failure actions", kServiceCallFailed);
    return false;
  }
  const auto status = service->query_status();
  if (!status) {
    install_line(context, "query service", kServiceCallFailed);
    return false;
  }
  // A running service is left alone, since Windows refuses to start it a second time; the wait
  // below then normally ends at its first poll.
  if (status->state != platform::kStateRunning && service->start() != platform::kErrorSuccess) {
    install_line(context, "start service", kServiceCallFailed);
    return false;
  }
  return wait_for_running(context, *service);
}

}  // namespace

// Quoting keeps a path with a space in one piece; unquoted, C:\Program Files\... could be read as
// the program C:\Program with arguments.
platform::ServiceRegistration service_registration(const std::filesystem::path& program) {
  return {platform::quote_command_argument(platform::path_text(program)),
          std::string(kServiceDisplayName), platform::ServiceStartType::kAuto};
}

platform::ServiceFailureActions service_failure_actions() {
  return {60, {{true, 1000}, {true, 5000}, {true, 10000}}};
}

common::Status install_service(SetupContext& context) {
  auto program = context.validate_install();
  if (!program) {
    install_line(context, "validate executable", program.code());
    return std::move(program).error();
  }
  auto data = context.data_dir();
  if (!data) return std::move(data).error();
  // Has to come before the journal is opened, because the journal writes nothing while its folder
  // is missing or unprotected.
  if (auto created = context.create_protected_directory(*data); !created) {
    install_line(context, "protect service data", created.code());
    return created;
  }
  context.journal->open();
  context.journal->submit(setup_event(connection::journal::ServiceEventKind::nativeStage));
  auto manager = context.open_service_manager(kManagerRights);
  if (!manager) {
    install_line(context, "open service manager", "approvalRequired");
    return common::make_error("approvalRequired", "service manager refused");
  }
  if (!register_and_start(context, **manager, *program)) {
    // The failed step has already printed its line, so the different causes share one code word
    // here.
    return common::make_error(kServiceUnavailable, "service not running");
  }
  return {};
}

common::Status repair_service(SetupContext& context) {
  // Checked before anything is stopped, so a bad installation does not take down a running
  // service.
  if (auto program = context.validate_install(); !program) {
    context.console.error_line("repair: validate executable: " + program.code());
    return std::move(program).error();
  }
  auto updater = query_updater_registration(context);
  if (!updater) return std::move(updater).error();
  if (*updater) {
    context.console.error_line("repair: an update is still being installed");
    return common::make_error("busy", "updater service registered");
  }
  // install_service does not restart a running service, so without this stop the old process would
  // keep running.
  if (auto stopped = stop_main_service(context); !stopped) {
    context.console.error_line("repair: stop service: " + stopped.code());
    return stopped;
  }
  return install_service(context);
}

}  // namespace ovrim::service
