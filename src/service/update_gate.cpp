/*
 * Turns the current update progress into the code that refuses a connection; no progress, or any
 * other phase or error, lets it through.
 */
#include "service/update_gate.hpp"

#include "updater/update_status.hpp"

namespace ovrim::service {

std::optional<std::string> check_update_gate(UpdateState& update) {
  const auto progress = updater::update_status(update);
  if (!progress) return std::nullopt;
  if (progress->error == "updateRepairRequired") return std::string("updateRepairRequired");
  if (progress->phase == "installing") return std::string("updateRequired");
  return std::nullopt;
}

}  // namespace ovrim::service
