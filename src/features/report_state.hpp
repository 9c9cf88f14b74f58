#pragma once
// The diagnostic-report queue's state file: the installation's identifier, whose reports are
// queued, the day budget, the last failure signature and the reports waiting for delivery. One
// compact JSON object, read strictly (every key present and of its type) and replaced atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::features {

inline constexpr std::string_view kReportFolderName = "com.ovrimvpn.desktop";
inline constexpr std::string_view kReportStateFileName = "diagnostic-reports.json";
// A state file this long or longer is not read.
inline constexpr std::uint64_t kMaxReportStateBytes = 600000;

// One report waiting for delivery: when it was queued (Unix seconds) and the whole host request
// that delivers it.
struct PendingReport {
  std::uint64_t created = 0;
  common::json::Value action;
};

struct ReportState {
  std::string installation;      // version-4 UUID, lower-case hyphenated
  std::string subject;           // whose reports are queued; empty while nobody is signed in
  std::uint64_t daily = 0;       // Unix seconds of the last queued report; 0: none for this subject
  std::uint64_t budget_day = 0;  // the UTC day (Unix seconds / 86400) that `count` belongs to
  std::uint32_t count = 0;       // reports queued on that day
  std::string failure;           // signature of the last queued report; empty: no failure
  std::vector<PendingReport> queue;  // oldest first
};

// A new installation identifier, everything else empty or zero.
ReportState fresh_report_state();

// The file's text: compact, keys in the order of the struct, each report's action with its keys
// in ascending byte order.
std::string report_state_json(const ReportState& state);

// The state a text holds, or nothing when it is not the object above.
std::optional<ReportState> parse_report_state(std::string_view text);

// The state in `file`; a fresh state when the file is absent, unreadable, 600000 bytes or longer,
// or not a state. Never fails.
ReportState load_report_state(const std::filesystem::path& file);

// Creates the folder (private to the user: the reports carry the account subject and log lines)
// and replaces `file` through a temporary file beside it. "storageUnavailable" or the folder's
// refusal on failure; the old file is then unchanged.
common::Status save_report_state(const ReportState& state, const std::filesystem::path& file);

}  // namespace ovrim::features
