/*
 * Builds a journal record from parsed JSON by copying known keys into a fresh object, each through
 * its own check. normalize_record decides which object is the record and which the envelope, and
 * rejects the input when schema version, event or time fails. The copy helpers then run; a bad
 * value there is left out or replaced and does not reject the record. Words, flags and positions
 * come from the record alone, counters and identifiers try the record first, and component and
 * version try the envelope first. Sorting comes last, so record_line can write the members as they
 * stand.
 */
#include "diagnostics/log_record.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "common/uuid.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"
#include "diagnostics/record_tables.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;

namespace {

// Text under these keys must be a token word; other text is replaced by kUnknownWord.
constexpr std::array<std::string_view, 6> kTokenKeys = {"action", "phase", "code",
                                                        "field",  "stage", "outcome"};

// These take the whole signed 64-bit range, negatives included. timestampMs, processID, line and
// column are read as unsigned elsewhere and do not belong here.
constexpr std::array<std::string_view, 22> kCounterKeys = {"value",
                                                           "durationMs",
                                                           "sequence",
                                                           "elapsedMs",
                                                           "osCode",
                                                           "attempt",
                                                           "backendAttempt",
                                                           "interfaceIndex",
                                                           "routeMetric",
                                                           "interfaceMetric",
                                                           "prefixLength",
                                                           "mtu",
                                                           "childProcessId",
                                                           "uiResponseAgeMs",
                                                           "mainResponseAgeMs",
                                                           "settingsResponseAgeMs",
                                                           "welcomeResponseAgeMs",
                                                           "rssBytes",
                                                           "peakRssBytes",
                                                           "cpuTimeMs",
                                                           "handleCount",
                                                           "droppedRecords"};

// Maps a spelling that is read to the one that is written, so "traceId" and "traceID" both end up
// as "traceID".
struct IdentifierKey {
  std::string_view input;
  std::string_view output;
};

// In the order they are read; a later valid twin replaces an earlier one.
constexpr std::array<IdentifierKey, 8> kIdentifierKeys = {{{"operationId", "operationID"},
                                                           {"operationID", "operationID"},
                                                           {"traceId", "traceID"},
                                                           {"traceID", "traceID"},
                                                           {"session", "session"},
                                                           {"runID", "runID"},
                                                           {"probeId", "probeID"},
                                                           {"probeID", "probeID"}}};

// A missing key and a value of another type give the same empty result, so callers can't tell them
// apart.
std::optional<std::string_view> string_at(const json::Value& object, std::string_view key) {
  const json::Value* v = member_of(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> unsigned_at(const json::Value& object, std::string_view key) {
  const json::Value* v = member_of(object, key);
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

// An integer in the signed 64-bit range; fractions, exponents and larger values fail.
std::optional<std::int64_t> signed_at(const json::Value& object, std::string_view key) {
  const json::Value* v = member_of(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->type() == json::Type::Negative) return v->as_negative();
  // Non-negative integers are held as unsigned, so the bound must be checked before the cast:
  // 9223372036854775807 passes and 9223372036854775808 gives nothing.
  if (v->is_unsigned() &&
      v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  return std::nullopt;
}

// Checks length and characters but not the shape: "1.2+3-4" passes, and so does an empty text.
bool passes_version_rule(std::string_view text) {
  if (text.size() > kMaxVersionBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  });
}

// The envelope's string when it has one under the key, else the record's; no second chance.
std::optional<std::string_view> envelope_first_string(const json::Value& envelope,
                                                      const json::Value& record,
                                                      std::string_view key) {
  if (auto text = string_at(envelope, key)) return text;
  return string_at(record, key);
}

void copy_identifiers(const json::Value& record, const json::Value& envelope, JsonObject& out) {
  // With no inner record both references name one object, and a second lookup would only repeat
  // the first.
  const bool has_envelope = &record != &envelope;
  for (const auto& key : kIdentifierKeys) {
    auto text = string_at(record, key.input);
    // The envelope is asked only when the record holds no string under this key. A string that is
    // not a UUID still blocks the envelope's value, because parsing comes after this choice.
    if (!text && has_envelope) text = string_at(envelope, key.input);
    if (!text) continue;
    if (auto uuid = common::parse_uuid(*text)) {
      out.set_string(key.output, common::format_uuid(*uuid));
    }
  }
}

void copy_counters(const json::Value& record, const json::Value& envelope, JsonObject& out) {
  const bool has_envelope = &record != &envelope;
  for (std::string_view key : kCounterKeys) {
    auto number = signed_at(record, key);
    // Unlike for identifiers, a record value that fails the rule counts as absent: "x" in the
    // record and 8 in the envelope give 8.
    if (!number && has_envelope) number = signed_at(envelope, key);
    if (number) out.set_signed(key, *number);
  }
}

void copy_words(const json::Value& record, JsonObject& out) {
  if (auto backend = string_at(record, "backend")) {
    out.set_string("backend", allowed_backend(*backend));
  }
  for (std::string_view key : kTokenKeys) {
    if (auto word = string_at(record, key)) {
      // Bad text is replaced, not dropped, so the output still shows that the key was present:
      // "CoreStart" becomes "unknown". A value that is not text leaves no key at all.
      out.set_string(key, is_token_word(*word) ? *word : kUnknownWord);
    }
  }
}

void copy_process_facts(const json::Value& record, const json::Value& envelope, JsonObject& out) {
  // Each step is taken when the one before gave no unsigned integer, so an envelope with processId
  // -1 and processID 9 gives 9. In a flat record the envelope is the record itself, which is why
  // "processId" is read there too.
  auto process = unsigned_at(envelope, "processId");
  if (!process) process = unsigned_at(envelope, "processID");
  if (!process) process = unsigned_at(record, "processID");
  if (process) out.set_unsigned("processID", *process);

  // A string in the envelope ends the search even when it fails the check: "browser" there hides a
  // valid "shell" in the record, and no component is written.
  if (auto component = envelope_first_string(envelope, record, "component");
      component && is_component_name(*component)) {
    out.set_string("component", *component);
  }
  if (auto version = envelope_first_string(envelope, record, "version");
      version && passes_version_rule(*version)) {
    out.set_string("version", *version);
  }
}

void copy_record_only(const json::Value& record, JsonObject& out) {
  if (const json::Value* flag = member_of(record, "desiredConnected"); flag && flag->is_bool()) {
    out.set_bool("desiredConnected", flag->as_bool());
  }
  for (std::string_view key : {std::string_view("line"), std::string_view("column")}) {
    // A number past the bound is left out, not clamped: 10000000 stays and 10000001 goes.
    if (auto number = unsigned_at(record, key); number && *number <= kMaxLineOrColumn) {
      out.set_unsigned(key, *number);
    }
  }
  if (auto asset = string_at(record, "asset")) {
    if (auto name = allowed_asset(*asset)) out.set_string("asset", *name);
  }
}

LogRecord sorted(json::Value object) {
  auto& members = object.as_object();
  // string_view compares characters as unsigned bytes, which gives the ascending byte order that
  // LogRecord promises.
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) {
    return a.key_view() < b.key_view();
  });
  return object;
}

}  // namespace

std::optional<LogRecord> normalize_record(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* inner = value.find("record");
  // A "record" member that is not an object is ignored, and the value then serves as both record
  // and envelope.
  const json::Value& record = inner != nullptr && inner->is_object() ? *inner : value;
  const json::Value& envelope = value;

  // The three required fields are read from the record alone; an envelope that has them can't
  // complete an inner record that lacks them.
  const auto schema = unsigned_at(record, "schemaVersion");
  if (!schema || (*schema != 1 && *schema != 2)) return std::nullopt;
  const auto event = string_at(record, "event");
  if (!event || !is_event_name(*event)) return std::nullopt;
  const auto timestamp = unsigned_at(record, "timestampMs");
  if (!timestamp) return std::nullopt;

  JsonObject out;
  // Input of schema 1 also leaves as schema 2.
  out.set_unsigned("schemaVersion", kRecordSchemaVersion);
  out.set_unsigned("timestampMs", *timestamp);
  out.set_string("event", *event);
  // The helpers write separate sets of output keys, so their order does not affect the result. A
  // new key that two of them write would end that.
  copy_words(record, out);
  copy_counters(record, envelope, out);
  copy_identifiers(record, envelope, out);
  copy_process_facts(record, envelope, out);
  copy_record_only(record, out);
  return sorted(out.take());
}

std::string record_line(const LogRecord& record) {
  std::string line;
  json::StringWriter writer(line);
  json::write_value(writer, record);  // its members are already in key order
  line.push_back('\n');
  return line;
}

}  // namespace ovrim::diagnostics
