#pragma once
// How a failed start-up is told: the instrumented engine stage that the error chain carries (the
// innermost tag wins), the kind ("backend" when the legacy back end failed to start) and the
// system error number of the tagged link's chain. The error's text never leaves the process.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "routing_core/status_lines.hpp"

namespace ovrim::routing_core {

inline constexpr std::array<std::string_view, 19> kTunnelFailureStages{
    "tunAdapterCreate",  "tunAdapterOpen",   "tunSession",       "tunAddress4",
    "tunAddress6",       "tunDns4",          "tunDns6",          "tunInterfaceRead4",
    "tunInterfaceRead6", "tunInterfaceSet4", "tunInterfaceSet6", "tunRoutes",
    "tunDnsFlush",       "wgSocketListen4",  "wgSocketListen6",  "wgSocketControl4",
    "wgSocketControl6",  "wgBindInterface4", "wgBindInterface6"};

bool is_tunnel_failure_stage(std::string_view stage);

// The kind marker of a failed start of the legacy back end; its text is "adapterUnavailable".
inline constexpr std::string_view kBackendStartError = "backendStartError";
engine::Error backend_start_error(const engine::Error& cause);

struct FailureOperation {
  std::string_view stage;
  const engine::Error* cause;
};

// The first staged link of the chain when its stage is one of the 19, with that link; otherwise
// the fallback stage and the failure itself.
FailureOperation failure_operation(const engine::Error& failure, std::string_view fallback);

// "failure <kind> <stage> <code>"; code is the cause's first system number, -1 when it has none.
std::string startup_failure_line(const engine::Error& failure, std::string_view remembered_stage);
void write_startup_failure(LineOutput& out, std::string_view remembered_stage,
                           const engine::Error& failure);

}  // namespace ovrim::routing_core
