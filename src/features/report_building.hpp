#pragma once
// What goes into one automatic diagnostic report: the failure signature that decides when one is
// due, the log tails cut to a size at character and line boundaries, and the report request
// itself, shrunk until it fits its bounds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ovrim::features {

inline constexpr std::size_t kMaxPayloadBytes = 32000;
inline constexpr std::size_t kMaxReportRequestBytes = 60000;
inline constexpr std::array<std::size_t, 6> kTailSizes = {8000, 4000, 2000, 1000, 500, 0};
inline constexpr std::uint64_t kReportLogWindowMs = 259200000;  // 72 hours

// The signature of a failure from a state's phase (any JSON value), error and setup state; empty
// when the state shows no failure.
std::string report_reason(const common::json::Value& phase, std::string_view error,
                          std::string_view setup_state);

// The end of `text` at most `size` bytes long, starting at a character and at a line.
std::string_view cut_tail(std::string_view text, std::size_t size);

// One log section of the host's diagnostics view, its lines already read for the report.
struct LogTail {
  std::string name;  // "client" or "helper"
  bool available = false;
  bool truncated = false;
  std::string jsonl;
};

// The sections "client" and "helper" of the view that are objects, in that order, each read with
// the 72-hour window ending at the last millisecond of `now` (Unix seconds).
std::vector<LogTail> read_log_tails(const common::json::Value& view, std::uint64_t now);

// The configuration summary of the view's "state" without account identifiers, with "osVersion"
// set to the running system's version when it is known.
common::json::Value report_summary(const common::json::Value& view,
                                   const std::optional<std::string>& os_version);

// What a report is built from.
struct ReportInputs {
  common::json::Value summary;
  std::vector<LogTail> logs;
  std::string subject;
  std::string installation;
  std::string reason;     // "failure", "recovery" or "daily"
  std::uint64_t now = 0;  // Unix seconds
  std::string report_id;
};

// The report request {"installationID","operation","payload","reason","reportID","subject"} with
// the largest log tails that keep the payload and the request within their bounds; nothing when
// even empty tails do not fit.
std::optional<common::json::Value> build_report(const ReportInputs& inputs);

}  // namespace ovrim::features
