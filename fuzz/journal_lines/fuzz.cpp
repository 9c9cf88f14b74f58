// Journal lines as they are read back from disk (a file anyone with the data folder could have
// edited). A kept line becomes a flat record of allowlisted keys in sorted order, each once, with
// schema version 1 and the line's own time and event; its text values are words, identifiers and
// versions only, so no free text of the line leaves the service.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "connection/journal/journal_reader.hpp"

namespace json = ovrim::common::json;
namespace journal = ovrim::connection::journal;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "journal line: %s\n", what);
  std::abort();
}

constexpr std::uint64_t kNowMs = 1'800'000'000'000;
constexpr std::uint64_t kWindowMs = 86'400'000;

constexpr std::string_view kKeys[] = {
    "action",         "attempt",         "backend",      "backendAttempt", "childProcessId",
    "code",           "component",       "durationMs",   "elapsedMs",      "event",
    "interfaceIndex", "interfaceMetric", "mtu",          "operationId",    "osCode",
    "outcome",        "phase",           "prefixLength", "probeID",        "processID",
    "routeMetric",    "schemaVersion",   "sequence",     "session",        "stage",
    "timestampMs",    "traceID",         "value",        "version"};

bool plain_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '{' || c == '}' || c == '_' || c == '+';
  });
}

}  // namespace

// Input: one byte choosing a small or a large excerpt budget, then the line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t budget = (data[0] & 1) != 0 ? 1000 : 1'000'000;
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto n = journal::normalise_journal_line(line, kNowMs, kWindowMs, budget);
  if (n.verdict != journal::NormalisedLine::Verdict::kKept) {
    if (!n.record.empty()) broken("a record for a line not kept");
    return 0;
  }
  const auto record = json::parse(n.record, 2, json::DuplicateKeys::kRefuse);
  if (!record || !record->is_object()) broken("the record is no flat JSON object");
  const auto line_doc = json::parse(line);
  const json::Value* source = line_doc ? line_doc->find("record") : nullptr;
  if (source == nullptr) broken("kept a line without a record");

  std::string previous;
  for (const auto& member : record->as_object()) {
    const std::string_view key(member.key.data(), member.key.size());
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      broken("a key outside the allowlist");
    }
    if (!previous.empty() && !(previous < key)) broken("keys out of order");
    previous = std::string(key);
    const auto& v = member.value;
    if (v.is_object() || v.is_array()) broken("a nested value");
    if (v.is_string() && !plain_text({v.as_string().data(), v.as_string().size()}))
      broken("free text in a value");
  }
  const json::Value* schema = record->find("schemaVersion");
  if (schema == nullptr || !schema->is_unsigned() || schema->as_unsigned() != 1) {
    broken("schema version");
  }
  const json::Value* time = record->find("timestampMs");
  const json::Value* source_time = source->find("timestampMs");
  if (time == nullptr || !time->is_unsigned() || source_time == nullptr ||
      time->as_unsigned() != source_time->as_unsigned()) {
    broken("time differs from the line's");
  }
  if (time->as_unsigned() > kNowMs + kWindowMs || time->as_unsigned() + kWindowMs < kNowMs) {
    broken("a line far outside the window was kept");
  }
  const json::Value* event = record->find("event");
  const json::Value* source_event = source->find("event");
  if (event == nullptr || !event->is_string() || source_event == nullptr ||
      !(event->as_string() == source_event->as_string())) {
    broken("event differs from the line's");
  }
  if (budget <= journal::kSmallExcerptBudget && event->as_string() == "tunnelDiagnostic") {
    broken("a diagnostic kept in a small excerpt");
  }
  return 0;
}
