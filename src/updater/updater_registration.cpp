#include "updater/updater_registration.hpp"

#include <cstdio>

#include "platform/service_manager.hpp"

namespace ovrim::updater {

common::Result<bool> query_updater_registration() {
  auto manager = platform::open_service_manager(platform::kManagerConnect);
  if (!manager) {
    std::fprintf(stderr, "update: connect to service manager: error %u\n",
                 static_cast<unsigned>(manager.error()));
    return common::make_error("serviceUnavailable", "service manager");
  }
  auto service = (*manager)->open_service(kUpdaterServiceName, platform::kServiceQueryStatus);
  if (service.ok()) return true;
  if (service.error() == platform::kErrorServiceDoesNotExist) return false;
  std::fprintf(stderr, "update: query updater registration: error %u\n",
               static_cast<unsigned>(service.error()));
  return common::make_error("serviceUnavailable", "open service");
}

}  // namespace ovrim::updater
