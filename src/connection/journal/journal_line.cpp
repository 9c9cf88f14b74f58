/*
 * Formats a service event as one JSON object without a line feed. The outer object describes the
 * writing process and its session, and the event is nested under "record". Small helpers settle
 * how a missing value looks: some keys are written as null, others are left out. Keys appear in
 * alphabetical order on both levels, so a new key belongs at its sorted place.
 */
#include "connection/journal/journal_line.hpp"

#include <type_traits>

#include "common/error_codes.hpp"
#include "common/json.hpp"

namespace ovrim::connection::journal {

namespace {

using Writer = common::json::StringWriter;

// Keys whose absence is written as null.
void text_or_null(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// The text passes through normalise before it is written, so the raw value does not reach the
// line. An absent value skips normalise and becomes null.
void word_or_null(Writer& w, std::string_view key, const std::optional<std::string>& v,
                  std::string_view (*normalise)(std::string_view)) {
  w.key(key);
  if (v) {
    w.string(normalise(*v));
  } else {
    w.null();
  }
}

void uuid_or_null(Writer& w, std::string_view key, const std::optional<common::Uuid>& v) {
  w.key(key);
  if (v) {
    w.string(common::format_uuid(*v));
  } else {
    w.null();
  }
}

// Chosen at compile time by the type, so negative values keep their sign and large unsigned ones
// are not forced into a signed type.
template <class T>
void number(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.signed_integer(v);
  } else {
    w.unsigned_integer(v);
  }
}

// Keeps the key in the line when the value is missing, unlike number_if.
template <class T>
void number_or_null(Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    number(w, *v);
  } else {
    w.null();
  }
}

// Keys left out when absent.
template <class T>
void number_if(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  number(w, *v);
}

void write_record(Writer& w, const ServiceEvent& r) {
  // The two keys are written as a pair: if either value is missing, both are left out.
  const bool with_backend = r.backend && r.backendAttempt;
  w.begin_object();
  text_or_null(w, "action", r.action);
  number_if(w, "attempt", r.attempt);
  if (with_backend) {
    w.key("backend").string(backend_word(*r.backend));
    w.key("backendAttempt").unsigned_integer(*r.backendAttempt);
  }
  number_if(w, "childProcessId", r.childProcessId);
  word_or_null(w, "code", r.code, common::canonical_error_code);
  number_or_null(w, "durationMs", r.durationMs);
  w.key("event").string(event_kind_name(r.event));
  number_if(w, "interfaceIndex", r.interfaceIndex);
  number_if(w, "interfaceMetric", r.interfaceMetric);
  number_if(w, "mtu", r.mtu);
  uuid_or_null(w, "operationId", r.operationId);
  number_if(w, "osCode", r.osCode);
  word_or_null(w, "outcome", r.outcome, outcome_word);
  text_or_null(w, "phase", r.phase);
  number_if(w, "prefixLength", r.prefixLength);
  // Left out when absent, while the other two UUIDs are written as null.
  if (r.probeId) w.key("probeId").string(common::format_uuid(*r.probeId));
  number_if(w, "routeMetric", r.routeMetric);
  w.key("schemaVersion").unsigned_integer(r.schemaVersion);
  word_or_null(w, "stage", r.stage, stage_name);
  w.key("timestampMs").unsigned_integer(r.timestampMs);
  uuid_or_null(w, "traceId", r.traceId);
  number_or_null(w, "value", r.value);
  w.end_object();
}

}  // namespace

std::string format_journal_line(const ServiceEvent& record, const LineContext& context) {
  std::string out;
  // Only a starting capacity to save reallocations; longer lines still grow the string.
  out.reserve(512);
  Writer w(out);
  w.begin_object();
  w.key("component").string(context.component);
  w.key("elapsedMs").unsigned_integer(context.elapsedMs);
  w.key("processID").unsigned_integer(context.processID);
  w.key("record");
  // Fills in the value of the key just written, so nothing may be written between the two.
  write_record(w, record);
  w.key("sequence").unsigned_integer(context.sequence);
  w.key("session").string(common::format_uuid(context.session));
  w.key("version").string(kJournalProgramVersion);
  w.end_object();
  return out;
}

}  // namespace ovrim::connection::journal
