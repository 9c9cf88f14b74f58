/*
 * Reduces an error chain to one status line. The stage and the link that carries it are picked
 * first and the number is read from that link, while the kind marker is looked up on the whole
 * failure.
 */
#include "routing_core/failure_stages.hpp"

#include <algorithm>

namespace ovrim::routing_core {

bool is_tunnel_failure_stage(std::string_view stage) {
  return std::find(kTunnelFailureStages.begin(), kTunnelFailureStages.end(), stage) !=
         kTunnelFailureStages.end();
}

engine::Error backend_start_error(const engine::Error& cause) {
  return cause.with_kind(kBackendStartError, "adapterUnavailable");
}

// The result borrows from the failure and the fallback text, so both must outlive it.
FailureOperation failure_operation(const engine::Error& failure, std::string_view fallback) {
  const engine::Error* staged = failure.first_staged();
  if (staged != nullptr && is_tunnel_failure_stage(staged->own_stage())) {
    return {staged->own_stage(), staged};
  }
  return {fallback, &failure};
}

std::string startup_failure_line(const engine::Error& failure, std::string_view remembered_stage) {
  const std::string_view kind = failure.has_kind(kBackendStartError) ? "backend" : "core";
  const auto op = failure_operation(failure, remembered_stage);
  // The service takes -1 for "no number" and refuses 0 and other negative numbers.
  std::int64_t code = op.cause->system_code().value_or(-1);
  // A stored 0 or -7 is sent as -1, the same as a missing number.
  if (code <= 0) code = -1;
  return failure_line(kind, op.stage, code);
}

void write_startup_failure(LineOutput& out, std::string_view remembered_stage,
                           const engine::Error& failure) {
  out.write_line(startup_failure_line(failure, remembered_stage));
}

}  // namespace ovrim::routing_core
