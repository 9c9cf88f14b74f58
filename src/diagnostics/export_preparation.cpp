/*
 * Fills an export input from the caller's JSON object: the time stamp first, then the log
 * snapshots, the helper's state, the live state and last the egress result. The steps write into
 * the same input, so each finds what earlier ones left in its state, collection records and
 * entries. Existing collection records steer the log step, so they must be set before this runs.
 * Members of the wrong JSON type are mostly treated like missing ones.
 */
#include "diagnostics/export_preparation.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "diagnostics/configuration_summary.hpp"
#include "diagnostics/egress_report.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"
#include "diagnostics/log_sources.hpp"
#include "diagnostics/record_tables.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

// False also when the source has no record, or its status is missing or not a string.
bool has_status(const ExportInput& input, std::string_view source,
                std::initializer_list<std::string_view> words) {
  const auto* record = collection_record(input, source);
  const auto* status = record ? member_of(*record, "status") : nullptr;
  if (!status || !status->is_string()) return false;
  return std::find(words.begin(), words.end(), status->as_string()) != words.end();
}

// The helper's available snapshot is taken whatever its record says; the client's only when its
// record says "unavailable", so a client log already collected is not replaced.
void take_log_snapshot(ExportInput& input, std::string_view source, const json::Value* snapshot) {
  const auto* available = snapshot ? member_of(*snapshot, "available") : nullptr;
  if (available && available->is_bool() && available->as_bool()) {
    if (source == kHelperSource || has_status(input, source, {kStatusUnavailable}))
      collect_log_source(input, source, *snapshot);
    return;
  }
  if (source != kHelperSource || !snapshot || !snapshot->is_object()) return;
  // A failure reason must not overwrite the record of a journal that was already gathered.
  if (has_status(input, source, {kStatusCollected, kStatusTruncated})) return;
  const auto* reason = member_of(*snapshot, "reason");
  if (!reason || !reason->is_string()) return;
  const auto word = reason->as_string();
  // An unlisted word such as "serviceUnavailable" leaves the earlier record as it was.
  if (std::find(kHelperReasonWords.begin(), kHelperReasonWords.end(), word) ==
      kHelperReasonWords.end())
    return;
  JsonObject record;
  record.set_string("reason", word);
  record.set_string("status", kStatusUnavailable);
  set_collection_record(input, source, record.take());
}

// Replaces the value in place when the key exists, which keeps keys unique; a state that is not an
// object is first reset to an empty one.
void set_state(ExportInput& input, std::string_view key, json::Value value) {
  if (!input.state.is_object()) input.state = json::Value::make_object({});
  for (auto& member : input.state.as_object()) {
    if (member.key_view() == key) {
      member.value = std::move(value);
      return;
    }
  }
  input.state.as_object().push_back(json::Member{common::WipingString(key), std::move(value)});
}

}  // namespace

json::Value observed_helper(const json::Value& helper_state) {
  JsonObject out;
  for (std::string_view key :
       {"available", "connected", "ready", "dnsReady", "proxyReady", "filteringEnabled"}) {
    const auto* v = member_of(helper_state, key);
    // Flags are not converted: "connected":"yes" yields no member at all.
    if (v && v->is_bool()) out.set_bool(key, v->as_bool());
  }
  for (std::string_view key : {"phase", "error"}) {
    const auto* v = member_of(helper_state, key);
    if (v && v->is_string())
      out.set_string(key, is_token_word(v->as_string()) ? v->as_string() : "unknown");
  }
  const auto* backend = member_of(helper_state, "wireguardBackend");
  if (backend && backend->is_string())
    out.set_string("wireguardBackend", allowed_backend(backend->as_string()));
  return out.take();
}

void prepare_export(ExportInput& input, json::Value app, const common::Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
  // A system time before 1970 gives 0 instead of wrapping to a huge unsigned number.
  input.generatedAtMs =
      since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;

  for (std::string_view source : {kClientSource, kHelperSource})
    take_log_snapshot(input, source, member_of(app, source));

  // Stands in for an absent member, so "observedHelper" is still written, as an empty object.
  static const json::Value kMissing;
  const auto* helper_state = member_of(app, "helperState");
  set_state(input, "observedHelper", observed_helper(helper_state ? *helper_state : kMissing));

  const auto* live = member_of(app, "state");
  auto summary = configuration_summary(live ? *live : kMissing, true);
  // Merged key by key, so state members the summary does not name survive.
  for (auto& member : summary.as_object())
    set_state(input, member.key_view(), std::move(member.value));
  // Recorded in either case, so the export shows that the live state was missing.
  JsonObject live_record;
  live_record.set_string("status",
                         live && live->is_object() ? kStatusCollected : kStatusUnavailable);
  set_collection_record(input, "liveState", live_record.take());

  const auto* egress = member_of(app, "egressCheck");
  if (egress && egress->is_object()) build_egress_report(input, *egress);
}

}  // namespace ovrim::diagnostics
