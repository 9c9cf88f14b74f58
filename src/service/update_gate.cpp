#include "service/update_gate.hpp"

namespace ovrim::service {

std::optional<std::string> check_update_gate(const UpdateState& update) {
  const auto progress = update.progress();
  if (!progress) return std::nullopt;
  if (progress->error == "updateRepairRequired") return std::string("updateRepairRequired");
  if (progress->phase == "installing") return std::string("updateRequired");
  return std::nullopt;
}

}  // namespace ovrim::service
