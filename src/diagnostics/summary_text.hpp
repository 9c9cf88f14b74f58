#pragma once
// "summary.txt": the plain-text overview of a diagnostics export for the person who reads it
// first. English only; every line ends with one line feed.

#include <string>
#include <vector>

#include "common/json.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

// The whole text, from the final collection, the partial flag and the members as they stand after
// the budget ("connection-attempts.json" and "egress-check.json" add their sections when present
// and parseable).
std::string summary_text(const common::json::Value& collection, bool partial,
                         const std::vector<ExportEntry>& entries);

// The connection-attempt section of a parsed attempt report, or the empty text.
std::string attempts_text(const common::json::Value& report);
// The egress section of a parsed egress report.
std::string egress_text(const common::json::Value& report);

// Display name of a back-end value, "not recorded" for an unknown one.
std::string backend_display_name(const common::json::Value* backend);

}  // namespace ovrim::diagnostics
