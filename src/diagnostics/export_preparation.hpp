#pragma once
// The middle step of a diagnostics export: stamps its time, turns the service's journal fetched by
// the caller into a member (or notes why it is missing), and adds the sanitised service status,
// the configuration summary of the live state and the egress report.

#include <array>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

// The only reasons recorded for a missing service journal.
inline constexpr std::array<std::string_view, 7> kHelperReasonWords = {
    "timeout",          "unavailable",          "invalidPage",          "invalidMessage",
    "permissionDenied", "helper_not_collected", "helperLogsUnavailable"};

// `app` is the caller object: optional "helper", "client" (log snapshots), "helperState",
// "state" (live application state) and "egressCheck" (raw egress object).
void prepare_export(ExportInput& input, common::json::Value app,
                    const common::Clock& clock = common::SystemClock::instance());

// The service status reduced to its allowlisted flags and words.
common::json::Value observed_helper(const common::json::Value& helper_state);

}  // namespace ovrim::diagnostics
