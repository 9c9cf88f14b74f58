/*
 * Disarms the session protection filters through a newly opened filtering engine and turns any
 * engine error into one coded status for the uninstall.
 */
#include "service/cli/protection_removal.hpp"

#include <string>

#include "connection/protection/protection.hpp"

namespace ovrim::service {

namespace {

class FilteringProtectionRemoval final : public ProtectionRemoval {
 public:
  common::Status remove_session_protection() override {
    const auto error = connection::disarm_protection_filters(connection::open_wfp_engine());
    if (error != platform::kErrorSuccess) {
      // The engine's number survives in the detail; the code word is cleanupFailed for every
      // number.
      return common::make_error("cleanupFailed", "engine error " + std::to_string(error));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<ProtectionRemoval> filtering_protection_removal() {
  return std::make_shared<FilteringProtectionRemoval>();
}

}  // namespace ovrim::service
