#pragma once
// "egress-check.json": the raw results of the user-session egress probes re-read through fixed
// allowlists and bounds, with a verdict code and a fixed sentence naming the likely explanation.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

inline constexpr std::uint64_t kMaxProbeElapsedMs = 60000;
inline constexpr std::uint64_t kMaxDnsCount = 256;
inline constexpr std::uint64_t kMaxHttpStatus = 999;
inline constexpr std::uint64_t kMaxRequestPadBytes = 16384;
inline constexpr std::uint64_t kMaxResponseBytes = 65536;
inline constexpr std::uint64_t kFastRejectMs = 500;

// Nothing for a non-text; the word itself when allowlisted; "unknown" otherwise.
std::optional<std::string> egress_error_code(const common::json::Value* value);
// Nothing for a non-object; else the sanitised HTTPS probe.
std::optional<common::json::Value> https_probe_summary(const common::json::Value& value);

struct EgressVerdict {
  std::string_view code;
  std::string_view sentence;
};
// The verdict for a report's "probes" object and the three flags (-1 unknown, 0 false, 1 true
// for the VPN state and country routing).
EgressVerdict egress_verdict(bool completed, int vpn, int country,
                             const common::json::Value& probes);

// Replaces "egress-check.json" in the entries and the record "egressCheck" in the collection.
void build_egress_report(ExportInput& input, const common::json::Value& egress);

}  // namespace ovrim::diagnostics
