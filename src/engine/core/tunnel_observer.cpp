/*
 * Turns an engine error into the single number an observer receives, and drops the report when the
 * context holds no observer.
 */
#include "engine/core/tunnel_observer.hpp"

namespace ovrim::engine {

void report_tunnel_diagnostic(const Context& ctx, std::string_view stage, const Error* error,
                              std::int64_t value) {
  const auto observer = ctx.find<TunnelObserver>();
  if (!observer) return;
  std::int64_t code = 0;
  if (error != nullptr) code = error->system_code().value_or(-1);
  observer->TunnelDiagnostic(stage, code, value);
}

}  // namespace ovrim::engine
