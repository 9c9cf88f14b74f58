#include "service/cli/uninstall_service.hpp"

#include "service/cli/service_registration.hpp"
#include "service/cli/updater_registration.hpp"
#include "service/service_host.hpp"

namespace ovrim::service {

namespace {

// Deletes the service registration; the handles are closed on return. A service already marked
// for deletion counts as removed, as a missing one does.
common::Status remove_main_registration(SetupContext& context) {
  auto manager = context.open_service_manager(kManagerRights);
  if (!manager) return common::make_error("approvalRequired", "service manager refused");
  auto service = (*manager)->open_service(kServiceName, kServiceRights);
  if (service) {
    const auto removed = (*service)->remove();
    if (removed != platform::kErrorSuccess && removed != platform::kErrorServiceMarkedForDelete) {
      return uninstall_failed(context, "remove the background service", kServiceCallFailed);
    }
  } else if (service.error() != platform::kErrorServiceDoesNotExist &&
             service.error() != platform::kErrorServiceMarkedForDelete) {
    return uninstall_failed(context, "open the background service", kServiceCallFailed);
  }
  return {};
}

// Removes the service data folder once its protection is confirmed, clearing a stale outer
// route first; a folder that is already gone counts as removed.
common::Status remove_service_data(SetupContext& context) {
  auto data = context.data_dir();
  if (!data) return std::move(data).error();
  const auto attributes = context.read_path_attributes(*data);
  if (!attributes) {
    if (attributes.code() == platform::kNotFound) return {};
    // Data that cannot be looked at is not data that is gone.
    return uninstall_failed(context, "validate service data permissions", attributes.code());
  }
  if (auto verified = context.verify_protected_path(*data); !verified) {
    return uninstall_failed(context, "validate service data permissions", verified.code());
  }
  context.clear_stale_outer_route(*data / "routing");
  if (const auto error = context.remove_folder_tree(*data); error != platform::kErrorSuccess) {
    return uninstall_failed(
        context, "remove service data",
        "the folder could not be removed (os error " + std::to_string(error) + ")");
  }
  return {};
}

}  // namespace

common::Status uninstall_service(SetupContext& context) {
  if (auto program = context.validate_install(); !program) {
    return uninstall_failed(context, "validate the installation", program.code());
  }
  if (auto stopped = stop_main_service(context); !stopped) {
    return uninstall_failed(context, "stop the background service", stopped.code());
  }
  if (!context.protection->remove_session_protection()) {
    return uninstall_failed(context, "remove session protection", "cleanupFailed");
  }
  if (auto removed = remove_main_registration(context); !removed) return removed;
  remove_updater_service(context);
  return remove_service_data(context);
}

}  // namespace ovrim::service
