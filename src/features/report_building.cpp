/*
 * Turns a host's diagnostics view into one bounded report request. `read_log_tails` and
 * `report_summary` take the logs and the configuration out of the view, the caller puts them into
 * `ReportInputs`, and `build_report` assembles the request, trying smaller log tails until both
 * size bounds hold. `report_reason` stands apart and reduces a state to a comparable failure
 * signature. The functions share no state, and absent or mistyped members of the view are
 * tolerated rather than reported.
 */
#include "features/report_building.hpp"

#include <utility>
#include <vector>

#include "diagnostics/bundle.hpp"
#include "diagnostics/configuration_summary.hpp"
#include "diagnostics/journal_tail.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"

namespace ovrim::features {

namespace json = common::json;
using diagnostics::compact_json;
using diagnostics::JsonObject;

namespace {

constexpr std::uint64_t kPayloadSchemaVersion = 1;

// UTF-8 bytes after the first of a character have the top bits 10.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The parts are joined as error:setup:phase, with the phase as JSON. Phase "failed" with error
// "none" and setup "ready" gives `:ready:"failed"`, quotes included.
std::string report_reason(const json::Value& phase, std::string_view error,
                          std::string_view setup_state) {
  const bool has_error = !error.empty() && error != "none";
  if (!has_error && setup_state != "unreachable" && setup_state != "rebootRequired" &&
      setup_state != "approvalRequired" && !(phase.is_string() && phase.as_string() == "failed")) {
    return {};
  }
  std::string signature;
  if (has_error) signature.append(error);
  signature.append(":").append(setup_state).append(":").append(compact_json(phase));
  return signature;
}

// For "line1\nline2\n" and size 7, the cut falls on the first newline; the byte before it is "1",
// so the search moves past that newline and "line2\n" remains.
std::string_view cut_tail(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  if (size == 0) return {};
  std::size_t start = text.size() - size;
  while (start < text.size() && is_continuation_byte(text[start])) ++start;
  // `start` is at least 1 here, because the text is longer than `size`.
  if (text[start - 1] != '\n') {
    const std::size_t line_end = text.find('\n', start);
    // Only part of a last line would fit, so nothing is kept.
    if (line_end == std::string_view::npos) return {};
    start = line_end + 1;
  }
  return text.substr(start);
}

std::vector<LogTail> read_log_tails(const json::Value& view, std::uint64_t now) {
  std::vector<LogTail> tails;
  for (std::string_view name : {"client", "helper"}) {
    const json::Value* section = view.is_object() ? view.find(name) : nullptr;
    if (section == nullptr || !section->is_object()) continue;
    const json::Value* available = section->find("available");
    const json::Value* truncated = section->find("truncated");
    // Seconds become the last millisecond of that second: 1700000000 gives 1700000000999.
    auto excerpt = diagnostics::read_jsonl_tail(diagnostics::member_text(*section, "jsonl"),
                                                now * 1000 + 999, kReportLogWindowMs);
    tails.push_back({std::string(name),
                     available != nullptr && available->is_bool() && available->as_bool(),
                     excerpt.truncated ||
                         (truncated != nullptr && truncated->is_bool() && truncated->as_bool()),
                     std::move(excerpt.jsonl)});
  }
  return tails;
}

json::Value report_summary(const json::Value& view, const std::optional<std::string>& os_version) {
  const json::Value* state = view.is_object() ? view.find("state") : nullptr;
  json::Value summary =
      diagnostics::configuration_summary(state != nullptr ? *state : json::Value(), false);
  if (os_version) {
    diagnostics::set_member(summary, "osVersion", diagnostics::json_string(*os_version));
  }
  return summary;
}

// All sections get the same tail size in each round, from 8000 down to 0.
std::optional<json::Value> build_report(const ReportInputs& inputs) {
  for (const std::size_t size : kTailSizes) {
    JsonObject snapshot;
    snapshot.set("state", inputs.summary);
    for (const auto& section : inputs.logs) {
      const std::string_view kept = cut_tail(section.jsonl, size);
      JsonObject log;
      log.set_bool("available", section.available)
          .set_bool("truncated", section.truncated || kept.size() < section.jsonl.size())
          .set_string("jsonl", kept);
      snapshot.set(section.name, log.take());
    }
    JsonObject payload;
    payload.set_unsigned("schemaVersion", kPayloadSchemaVersion)
        .set_unsigned("generatedAtUnix", inputs.now)
        .set_string("appVersion", diagnostics::kAppVersion)
        .set_string("platform", diagnostics::kPlatform)
        .set_string("architecture", diagnostics::kArchitecture)
        .set("snapshot", snapshot.take());
    const std::string payload_text = compact_json(payload.take());
    if (payload_text.size() > kMaxPayloadBytes) continue;
    JsonObject request;
    request.set_string("operation", "reportDiagnostics")
        .set_string("subject", inputs.subject)
        .set_string("reportID", inputs.report_id)
        .set_string("installationID", inputs.installation)
        .set_string("reason", inputs.reason)
        .set_string("payload", payload_text);
    json::Value report = request.take();
    // The payload travels as a string and is escaped a second time, so a payload within its bound
    // can still make the request too long.
    if (compact_json(report).size() > kMaxReportRequestBytes) continue;
    return report;
  }
  return std::nullopt;
}

}  // namespace ovrim::features
