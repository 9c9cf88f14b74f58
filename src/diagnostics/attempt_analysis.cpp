/*
 * Turns journal text into a JSON report on recent connection attempts. Lines are parsed into
 * `values`, grouped by operationID and sorted by time, and groups without a sign of a connection
 * attempt are dropped. The rest are visited newest first, and each one that gets a slot and fits
 * the byte budget is described by `build_attempt`. Groups hold pointers and string views into
 * `values`, which must therefore be complete before grouping starts and outlive it.
 */
#include "diagnostics/attempt_analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/jsonl_lines.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

constexpr std::string_view kNote =
    "Observation boundaries are not root causes. Missing events are not proof that traffic was "
    "blocked. UDP send success means accepted by the OS. Handshake response observed is not "
    "handshake completion. Each retained event group is kept whole; hasStart/hasTerminal describe "
    "coverage.";
constexpr std::string_view kAnalysisScope =
    "up to five latest failed attempts, latest connected attempt and latest unfinished attempt "
    "present in helper logs";
// Records numbered outside 1 to 8 get no backend entry but still appear among the attempt's
// events.
constexpr std::uint64_t kMaxBackendAttempt = 8;

using Records = std::vector<const json::Value*>;

// Returns an empty view both for a missing key and for a value that is not a string; `has_text`
// tells these from a real empty string. The view points into the record.
std::string_view text(const json::Value& r, std::string_view key) {
  const auto* v = r.find(key);
  return v && v->is_string() ? v->as_string() : std::string_view();
}
bool has_text(const json::Value& r, std::string_view key) {
  const auto* v = r.find(key);
  return v && v->is_string();
}
bool is(const json::Value& r, std::string_view key, std::string_view word) {
  return has_text(r, key) && text(r, key) == word;
}
// A timestamp that is missing or not an unsigned integer counts as 0 and so sorts first.
std::uint64_t time_key(const json::Value& r) {
  const auto* v = r.find("timestampMs");
  return v && v->is_unsigned() ? v->as_unsigned() : 0;
}
json::Value copied(const json::Value& r, std::string_view key) {
  const auto* v = r.find(key);
  return v ? *v : json::Value();
}

// A signed 64-bit integer value, or nothing.
std::optional<std::int64_t> signed_integer(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::Negative) return v->as_negative();
  // A number above the signed maximum yields nothing, where a plain cast would turn it negative.
  if (v->is_unsigned() &&
      v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_unsigned());
  return std::nullopt;
}
bool os_code_nonzero(const json::Value& r) {
  const auto code = signed_integer(r.find("osCode"));
  return code && *code != 0;
}
// The stage was seen and carries no system error; a missing `osCode` counts as none.
bool stage_clean(const json::Value& r, std::string_view stage) {
  return is(r, "stage", stage) && !os_code_nonzero(r);
}

// A nativeStage record fails by its outcome or merely by carrying a code. A tunnelDiagnostic
// record counts only for stages starting with "wg" that have a nonzero `osCode`, so ordinary
// progress records are passed over.
bool is_failure(const json::Value& r) {
  if (!has_text(r, "stage")) return false;
  if (is(r, "event", "nativeStage")) return is(r, "outcome", "failed") || has_text(r, "code");
  return is(r, "event", "tunnelDiagnostic") && text(r, "stage").starts_with("wg") &&
         os_code_nonzero(r);
}

// Takes the first match, so the records must already be in time order.
json::Value first_failure(const Records& records) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [](const json::Value* r) { return is_failure(*r); });
  if (found == records.end()) return json::Value();
  const auto& r = **found;
  JsonObject object;
  object.set_string("stage", text(r, "stage"));
  object.set("timestampMs", copied(r, "timestampMs"));
  const auto code = signed_integer(r.find("osCode"));
  const auto legacy = signed_integer(r.find("value"));
  // Neither 0 nor -1 is reported as a system error. The fallback to `value` applies only to "nt"
  // stages that have no `osCode` key at all: stage "ntUp" with value 31 gives 31 from
  // "legacyValue", while the same record with `osCode` 0 gives null.
  if (code && *code != 0 && *code != -1) {
    object.set_signed("osCode", *code);
    object.set_string("osCodeSource", "osCode");
  } else if (is(r, "event", "nativeStage") && text(r, "stage").starts_with("nt") &&
             !r.find("osCode") && legacy && *legacy > 0) {
    object.set_signed("osCode", *legacy);
    object.set_string("osCodeSource", "legacyValue");
  } else {
    object.set_null("osCode");
    object.set_null("osCodeSource");
  }
  return object.take();
}

// One sign of connecting is enough. Stages starting with "coreEvidence" are excluded, so a group
// holding nothing but those is not an attempt.
bool is_attempt(const Records& records) {
  return std::any_of(records.begin(), records.end(), [](const json::Value* p) {
    const auto& r = *p;
    return (is(r, "event", "stateChanged") && is(r, "phase", "connecting")) ||
           (is(r, "event", "tunnelDiagnostic") && !text(r, "stage").starts_with("coreEvidence")) ||
           is(r, "event", "routingLaunch") || is(r, "event", "routingStarted") ||
           (is(r, "event", "backendAttempt") && is(r, "phase", "connecting"));
  });
}

// The latest record of `event` whose phase is "failed" or "connected".
const json::Value* terminal(const Records& records, std::string_view event) {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (is(**it, "event", event) && (is(**it, "phase", "failed") || is(**it, "phase", "connected")))
      return *it;
  return nullptr;
}

// The first matching rule wins, so the order is a ranking. A wgSend record with a nonzero `osCode`
// gives "wireguardOsErrorObserved" even if a completed handshake was also logged.
std::string_view observation(const Records& rs, std::string_view outcome) {
  if (outcome == "connected") return "readinessSucceeded";
  auto any = [&](auto pred) {
    return std::any_of(rs.begin(), rs.end(), [&](auto* r) { return pred(*r); });
  };
  if (any([](const json::Value& r) {
        return (is(r, "stage", "wgBind") || is(r, "stage", "wgSend")) && os_code_nonzero(r);
      }))
    return "wireguardOsErrorObserved";
  if (any([](const json::Value& r) { return stage_clean(r, "wgHandshakeComplete"); }))
    return "handshakeCompleted";
  // Needs a clean send and no clean response. If a response was seen but no completion, the probe
  // rules below decide.
  if (any([](const json::Value& r) { return stage_clean(r, "wgHandshakeSend"); }) &&
      !any([](const json::Value& r) { return stage_clean(r, "wgHandshakeResponse"); }))
    return "handshakeResponseNotObserved";
  // Arrival is tested before sending, so "probeNotObservedByCore" is reached only when no clean
  // arrival was logged.
  if (any([](const json::Value& r) { return stage_clean(r, "coreProbeReceived"); }))
    return "probeReachedCore";
  if (any([](const json::Value& r) { return stage_clean(r, "probeSend"); }))
    return "probeNotObservedByCore";
  return "insufficientEvidence";
}

// Expects at least one record, which holds because a map entry is created by adding its first
// record.
json::Value backend_entry(std::uint64_t number, const Records& rs) {
  JsonObject object;
  object.set_unsigned("attempt", number);
  object.set("backend", copied(*rs.front(), "backend"));
  // Separates "no core seen" from "trace not closed": without any of these signs the field below
  // is null, not false.
  const bool core = std::any_of(rs.begin(), rs.end(), [](auto* r) {
    return is(*r, "event", "routingStarted") || is(*r, "stage", "coreEntry") ||
           is(*r, "stage", "coreReady");
  });
  if (core)
    object.set_bool("coreTraceClosedCleanly", std::any_of(rs.begin(), rs.end(), [](auto* r) {
                      return is(*r, "stage", "coreEvidenceComplete");
                    }));
  else
    object.set_null("coreTraceClosedCleanly");
  const auto* end = terminal(rs, "backendAttempt");
  object.set("error", end ? copied(*end, "code") : json::Value());
  object.set("firstFailure", first_failure(rs));
  json::Value index;
  // The first unsigned index wins, and the field keeps its default when no record has one.
  for (const auto* r : rs) {
    const auto* v = r->find("interfaceIndex");
    if (v && v->is_unsigned()) {
      index = *v;
      break;
    }
  }
  object.set("interfaceIndex", std::move(index));
  json::Value last_stage;
  // Searches from the end but skips "coreEvidence" stages, which would otherwise hide the last
  // step of the connection itself.
  for (auto it = rs.rbegin(); it != rs.rend(); ++it) {
    if (has_text(**it, "stage") && !text(**it, "stage").starts_with("coreEvidence")) {
      last_stage = json_string(text(**it, "stage"));
      break;
    }
  }
  object.set("lastStage", std::move(last_stage));
  object.set("outcome", end ? copied(*end, "phase") : json::Value());
  return object.take();
}

// Owns no text or records: both members refer to the parsed values held by `analyze_attempts`.
struct Group {
  std::string_view id;
  Records records;
};

json::Value build_attempt(const Group& group, std::string_view outcome, bool source_limited) {
  const auto& rs = group.records;
  // The ordered map puts the entries in ascending backend number, whatever order the records
  // arrived in.
  std::map<std::uint64_t, Records> backends;
  for (const auto* r : rs) {
    const auto* n = r->find("backendAttempt");
    if (n && n->is_unsigned() && n->as_unsigned() >= 1 && n->as_unsigned() <= kMaxBackendAttempt)
      backends[n->as_unsigned()].push_back(r);
  }
  json::Array entries;
  for (const auto& [number, records] : backends) entries.push_back(backend_entry(number, records));

  // Entries with null are ignored, but at least one must be a boolean: true and null give true,
  // true and false give false, and null alone gives false.
  bool clean = false;
  if (!entries.empty()) {
    bool any_bool = false;
    bool all_true = true;
    for (const auto& e : entries) {
      const auto* v = e.find("coreTraceClosedCleanly");
      if (!v->is_bool()) continue;
      any_bool = true;
      all_true = all_true && v->as_bool();
    }
    clean = any_bool && all_true;
  } else {
    // Without numbered backends the whole group is searched, and here a nonzero `osCode` on the
    // closing record voids it.
    clean = std::any_of(rs.begin(), rs.end(),
                        [](auto* r) { return stage_clean(*r, "coreEvidenceComplete"); });
  }
  json::Value selected;
  if (outcome == "connected") {
    // Searches backwards, so the highest numbered connected backend is chosen.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (is(*it, "outcome", "connected")) {
        selected = *it->find("backend");
        break;
      }
    }
  }
  const auto* end = terminal(rs, "stateChanged");
  JsonObject object;
  object.set("backendAttempts", json::Value::make_array(std::move(entries)));
  object.set_bool("coreTraceClosedCleanly", clean);
  object.set("error", end ? copied(*end, "code") : json::Value());
  json::Array events;
  for (const auto* r : rs) events.push_back(*r);
  object.set("events", json::Value::make_array(std::move(events)));
  object.set("firstFailure", first_failure(rs));
  object.set("firstTimestampMs", copied(*rs.front(), "timestampMs"));
  object.set_bool("hasStart", std::any_of(rs.begin(), rs.end(), [](auto* r) {
                    return is(*r, "event", "stateChanged") && is(*r, "phase", "connecting");
                  }));
  // False exactly for attempts reported as "unfinished", because both rest on the same search for
  // a terminal record.
  object.set_bool("hasTerminal", end != nullptr);
  object.set("lastTimestampMs", copied(*rs.back(), "timestampMs"));
  object.set_string("observation", observation(rs, outcome));
  object.set_string("operationID", group.id);
  object.set_string("outcome", outcome);
  object.set("selectedBackend", std::move(selected));
  object.set_bool("sourceLimited", source_limited);
  object.set_bool("traceLimited", std::any_of(rs.begin(), rs.end(), [](auto* r) {
                    return is(*r, "event", "logsDropped") || is(*r, "stage", "coreEvidenceDropped");
                  }));
  return object.take();
}

}  // namespace

json::Value analyze_attempts(std::string_view journal_text, bool source_limited) {
  std::vector<json::Value> values;
  for_each_jsonl_line(journal_text, [&](std::string_view line) {
    auto parsed = json::parse(line);
    // Lines that do not parse, or are not objects, are skipped without being counted.
    if (parsed && parsed->is_object()) values.push_back(std::move(*parsed));
  });
  std::map<std::string_view, Records> by_id;
  for (const auto& r : values) {
    // One such record anywhere, even without an operationID, marks the whole report and each
    // attempt in it. It has to be seen before any attempt is built.
    if (is(r, "event", "logsDropped")) source_limited = true;
    // The address stays valid because `values` no longer grows.
    if (has_text(r, "operationID")) by_id[text(r, "operationID")].push_back(&r);
  }
  std::vector<Group> attempts;
  for (auto& [id, records] : by_id) {
    // The stable sort keeps journal order for equal timestamps, which decides what counts as first
    // failure, last stage and terminal record.
    std::stable_sort(records.begin(), records.end(),
                     [](auto* a, auto* b) { return time_key(*a) < time_key(*b); });
    // Moving the records out is fine for `id`, since that view points into `values` and not into
    // the map.
    if (is_attempt(records)) attempts.push_back(Group{id, std::move(records)});
  }
  std::stable_sort(attempts.begin(), attempts.end(), [](const Group& a, const Group& b) {
    return time_key(*a.records.front()) < time_key(*b.records.front());
  });

  bool connected_used = false;
  bool unfinished_used = false;
  std::size_t failed_used = 0;
  std::size_t total = 0;
  std::uint64_t omitted = 0;
  json::Array kept;
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    const auto* end = terminal(it->records, "stateChanged");
    const std::string_view outcome = end ? text(*end, "phase") : "unfinished";
    bool slot = false;
    if (outcome == "connected")
      slot = !std::exchange(connected_used, true);
    else if (outcome == "failed")
      slot = failed_used < kFailedAttemptSlots && ++failed_used;
    else
      slot = !std::exchange(unfinished_used, true);
    if (!slot) {
      ++omitted;
      continue;
    }
    auto attempt = build_attempt(*it, outcome, source_limited);
    const auto size = compact_json(attempt).size();
    // An attempt that does not fit is left out whole. It has already used its slot, but the loop
    // goes on, so an older and smaller one may still be kept.
    if (total + size > kMaxAttemptBytes) {
      ++omitted;
      continue;
    }
    total += size;
    kept.push_back(std::move(attempt));
  }
  // Attempts were collected newest first; the report lists them oldest first.
  std::reverse(kept.begin(), kept.end());
  JsonObject report;
  report.set("attempts", json::Value::make_array(std::move(kept)));
  report.set_string("note", kNote);
  // Counts attempts refused for lack of a slot and those too large for the budget. Groups that
  // were no attempts are not included.
  report.set_unsigned("omittedAttempts", omitted);
  report.set_unsigned("schemaVersion", 1);
  report.set_string("scope", kAnalysisScope);
  report.set_bool("sourceLimited", source_limited);
  return report.take();
}

}  // namespace ovrim::diagnostics
