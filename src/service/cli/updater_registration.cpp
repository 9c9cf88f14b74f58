/*
 * Looks up, stops and removes services through the context's service manager, with each function
 * opening its own handles. The look-up and the main stop report failures to the caller, while the
 * updater removal is best effort. During an uninstall the main service is stopped first, and the
 * updater goes only after the main registration is removed.
 */
#include "service/cli/updater_registration.hpp"

#include "service/service_host.hpp"

namespace ovrim::service {

namespace {

common::Error unavailable(std::string_view detail) {
  return common::make_error("serviceUnavailable", detail);
}

}  // namespace

common::Result<bool> query_updater_registration(SetupContext& context) {
  // Asks only to connect and to read a status, since a successful open is already the answer.
  auto manager = context.open_service_manager(platform::kManagerConnect);
  if (!manager) {
    context.console.error_line("update service: open service manager: Win32 error " +
                               std::to_string(manager.error()));
    return unavailable("service manager unavailable");
  }
  auto updater = (*manager)->open_service(kUpdaterServiceName, platform::kServiceQueryStatus);
  if (updater) return true;
  // Only this error proves absence; any other leaves the question open and must not be read as
  // false.
  if (updater.error() == platform::kErrorServiceDoesNotExist) return false;
  context.console.error_line("update service: open service: Win32 error " +
                             std::to_string(updater.error()));
  return unavailable("updater service unreadable");
}

common::Status stop_main_service(SetupContext& context) {
  auto manager = context.open_service_manager(kManagerRights);
  if (!manager) return common::make_error("approvalRequired", "service manager refused");
  auto service = (*manager)->open_service(kServiceName, kServiceRights);
  if (!service) {
    if (service.error() == platform::kErrorServiceDoesNotExist) return {};
    return unavailable("service cannot be opened");
  }
  auto status = (*service)->query_status();
  if (!status) return unavailable("status unreadable");
  if (status->state == platform::kStateStopped) return {};
  // A service that is already stopping gets no second stop request and goes straight to the polls.
  if (status->state != platform::kStateStopPending &&
      (*service)->stop() != platform::kErrorSuccess) {
    return unavailable("stop refused");
  }
  for (unsigned poll = 0; poll < context.limits.main_stop_polls; ++poll) {
    // No sleep before the first poll: 60 polls at 250 ms sleep at most 59 × 250 = 14750 ms.
    if (poll > 0) context.sleep(context.limits.poll_interval);
    status = (*service)->query_status();
    if (!status) return unavailable("status unreadable");
    if (status->state == platform::kStateStopped) return {};
  }
  return unavailable("service did not stop");
}

void remove_updater_service(SetupContext& context) {
  auto manager = context.open_service_manager(kManagerRights);
  if (!manager) return;
  auto updater = (*manager)->open_service(kUpdaterServiceName, kServiceRights);
  if (!updater) return;
  auto& service = **updater;
  const auto status = service.query_status();
  // An unreadable or unknown state skips the stop and the wait, and the deletion is still tried.
  if (status && status->state >= platform::kStateStopped &&
      status->state <= platform::kStatePaused) {
    if (status->state != platform::kStateStopped && status->state != platform::kStateStopPending) {
      (void)service.stop();
    }
    for (unsigned poll = 0; poll < context.limits.updater_stop_polls; ++poll) {
      // A failed query counts as not yet stopped, and after the last poll the deletion follows
      // anyway.
      const auto now = service.query_status();
      if (now && now->state == platform::kStateStopped) break;
      context.sleep(context.limits.poll_interval);
    }
  }
  (void)service.remove();
}

}  // namespace ovrim::service
