/*
 * Turns collected export input into the finished archive. write_bundle adds the derived members,
 * ranks them, charges each against a byte budget and builds the timeline from those kept. The
 * manifest, report and summary come last, because they describe the outcome of that selection. The
 * collection records are the shared state: a member refused for size is marked there, and the
 * marks decide whether the export is partial.
 */
#include "diagnostics/bundle.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "diagnostics/attempt_analysis.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/jsonl_lines.hpp"
#include "diagnostics/stored_zip.hpp"
#include "diagnostics/summary_text.hpp"
#include "diagnostics/utf8_lossy.hpp"
#include "platform/files.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

// A state that is not an object is treated like one without the key, so the configuration summary
// has its three members whatever the state holds.
json::Value copy_or_null(const json::Value& state, std::string_view key) {
  const auto* found = state.is_object() ? state.find(key) : nullptr;
  return found ? *found : json::Value();
}

json::Value status_document(const ExportInput& input) {
  JsonObject object;
  object.set_unsigned("observedAtMs", input.generatedAtMs);
  object.set_string("scope", kStatusScope);
  object.set("state", input.state);
  return object.take();
}

json::Value configuration_document(const json::Value& state) {
  JsonObject object;
  for (std::string_view key : {"autoConnect", "desiredConnected", "setupComplete"})
    object.set(key, copy_or_null(state, key));
  return object.take();
}

json::Value manifest_document(const ExportInput& input, bool partial) {
  JsonObject object;
  object.set_string("appVersion", kAppVersion);
  object.set_string("architecture", kArchitecture);
  object.set("collection", input.collection);
  object.set_unsigned("generatedAtMs", input.generatedAtMs);
  object.set_unsigned("maxBytesPerComponent", kMaxBytesPerComponent);
  object.set_unsigned("maxBytesTotal", kMaxBytesTotal);
  object.set_bool("partial", partial);
  object.set_string("platform", kPlatform);
  object.set_unsigned("schemaVersion", kManifestSchemaVersion);
  object.set_unsigned("windowHours", kWindowHours);
  return object.take();
}

// The truncated status is neither collected nor notFound, so one such mark is enough for
// collection_is_partial to return true.
json::Value budget_mark() {
  JsonObject object;
  object.set_unsigned("bytes", 0);
  object.set_string("reason", "total_budget");
  object.set_string("status", kStatusTruncated);
  return object.take();
}

// Records without an unsigned timestamp get 0 and sort to the front, which also makes them the
// first to go when the timeline is over its limit.
std::uint64_t timeline_key(const json::Value& record) {
  const auto* time = record.is_object() ? record.find("timestampMs") : nullptr;
  return time && time->is_unsigned() ? time->as_unsigned() : 0;
}

// Adds nothing when there is no helper journal. A missing record, or a status other than
// collected, counts as limited, so the report claims full coverage only on positive evidence. The
// entry is added last because growing the vector invalidates `helper`.
void derive_attempts(ExportInput& input) {
  const auto helper = std::find_if(input.entries.begin(), input.entries.end(),
                                   [](const ExportEntry& e) { return e.name == "helper.jsonl"; });
  if (helper == input.entries.end()) return;
  const auto* record = collection_record(input, "helper");
  const auto* status = record && record->is_object() ? record->find("status") : nullptr;
  const bool limited = !(status && status->is_string() && status->as_string() == kStatusCollected);
  auto report = analyze_attempts(decode_utf8_lossy(helper->bytes), limited);
  input.entries.push_back(ExportEntry{"connection-attempts.json", compact_json(report)});
}

}  // namespace

int entry_rank(std::string_view name) {
  struct Rank {
    std::string_view name;
    int rank;
  };
  static constexpr Rank kRanks[] = {
      {"egress-check.json", 0}, {"connection-attempts.json", 0},
      {"startup.jsonl", 1},     {"incidents.jsonl", 1},
      {"status.json", 2},       {"configuration-summary.json", 3},
      {"os-incidents.json", 4}, {"helper.jsonl", 5},
      {"client.jsonl", 6},
  };
  for (const auto& r : kRanks)
    if (r.name == name) return r.rank;
  return 7;
}

// Names with neither suffix are returned unchanged. The longer suffix is tested first and both
// tests run, so "a.json.jsonl" becomes "a".
std::string member_stem(std::string_view name) {
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  if (name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

// An exact fit is accepted. A refused entry leaves `remaining` alone, so a smaller one after it
// can still fit: with 100 left, 120 bytes are refused, then 80 are kept and 20 remain.
bool fits_budget(std::uint64_t& remaining, json::Value& collection, const ExportEntry& entry) {
  if (remaining >= entry.bytes.size()) {
    remaining -= entry.bytes.size();
    return true;
  }
  // set_collection_record works on an ExportInput, so the collection is moved into a temporary one
  // and moved back with the mark added.
  ExportInput holder;
  holder.collection = std::move(collection);
  set_collection_record(holder, member_stem(entry.name), budget_mark());
  collection = std::move(holder.collection);
  return false;
}

std::string build_timeline(const std::vector<ExportEntry>& entries, std::uint64_t remaining) {
  // Each record is kept as its compact line with its sort key, not as a parsed tree.
  struct Line {
    std::uint64_t key;
    std::string text;
  };
  std::vector<Line> lines;
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".jsonl") || entry.name == "incidents.jsonl") continue;
    const auto text = decode_utf8_lossy(entry.bytes);
    // Lines that do not parse are left out. The others are written again in compact form, so
    // spacing may differ from the source member.
    for_each_jsonl_line(std::string_view(text), [&](std::string_view line) {
      auto parsed = json::parse(line);
      if (parsed) lines.push_back(Line{timeline_key(*parsed), compact_json(*parsed)});
    });
  }
  // Stability matters for equal timestamps: those records stay in the order of their members, and
  // within a member in line order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.key < b.key; });
  // Walks back from the newest line and stops at the first that does not fit, so the result has no
  // gaps. Each line is charged a newline, one more than the join writes. With a limit of 10 and
  // lines of 4 bytes, the sums are 5, 10 and 15: two lines are kept, 9 bytes in all.
  const auto limit = std::min(remaining, kMaxBytesPerComponent);
  std::uint64_t sum = 0;
  auto first = lines.end();
  while (first != lines.begin()) {
    const auto candidate = std::prev(first);
    sum += candidate->text.size() + 1;
    if (sum > limit) break;
    first = candidate;
  }
  std::string out;
  for (auto it = first; it != lines.end(); ++it) {
    if (it != first) out.push_back('\n');
    out += it->text;
  }
  return out;
}

// An absent source counts as complete, while a missing or non-string status does not. A true
// `legacy` flag makes the export partial even when the status is collected.
bool collection_is_partial(const json::Value& collection) {
  if (!collection.is_object()) return false;
  for (const auto& member : collection.as_object()) {
    const auto* status = member.value.find("status");
    const bool complete =
        status && status->is_string() &&
        (status->as_string() == kStatusCollected || status->as_string() == kStatusNotFound);
    const auto* legacy = member.value.find("legacy");
    if (!complete || (legacy && legacy->is_bool() && legacy->as_bool())) return true;
  }
  return false;
}

common::Result<json::Value> write_bundle(ExportInput input,
                                         const std::filesystem::path& destination) {
  input.entries.push_back(ExportEntry{"status.json", pretty_json(status_document(input))});
  input.entries.push_back(
      ExportEntry{"configuration-summary.json", pretty_json(configuration_document(input.state))});
  derive_attempts(input);

  // Ranking must come before the budget loop, which charges members in this order. Members of
  // equal rank keep the order in which they were added.
  std::stable_sort(input.entries.begin(), input.entries.end(),
                   [](const ExportEntry& a, const ExportEntry& b) {
                     return entry_rank(a.name) < entry_rank(b.name);
                   });
  std::uint64_t remaining = kRankedBudget;
  std::vector<ExportEntry> kept;
  // Room for the four members added below: timeline, manifest, report and summary.
  kept.reserve(input.entries.size() + 4);
  for (auto& entry : input.entries)
    if (fits_budget(remaining, input.collection, entry)) kept.push_back(std::move(entry));
  input.entries.clear();

  // Only kept members feed the timeline, and it may use no more than the bytes they left over.
  auto timeline = build_timeline(kept, remaining);
  kept.push_back(ExportEntry{"timeline.jsonl", std::move(timeline)});
  // Must follow the budget loop, which can add truncated marks to the collection.
  const bool partial = collection_is_partial(input.collection);
  auto manifest = manifest_document(input, partial);
  kept.push_back(ExportEntry{"manifest.json", pretty_json(manifest)});
  JsonObject report;
  // The report is the manifest plus the state. The members are moved out of `manifest`, so its own
  // text has to be made before this loop.
  for (auto& member : manifest.as_object()) report.set(member.key_view(), std::move(member.value));
  report.set("state", std::move(input.state));
  kept.push_back(ExportEntry{"report.json", pretty_json(report.take())});
  // The summary is computed before it is appended, so the list it receives holds every member but
  // itself.
  kept.push_back(ExportEntry{"summary.txt", summary_text(input.collection, partial, kept)});

  // The manifest, report and summary were not charged to the ranked budget, so the sum over all
  // members is checked here, before anything is written.
  std::uint64_t total = 0;
  for (const auto& entry : kept) total += entry.bytes.size();
  if (total > kMaxBytesTotal) return common::make_error("tooLarge", "archive members over bound");

  auto archive = build_stored_zip(kept);
  if (!archive) return archive.error();
  kept.clear();
  const auto& bytes = *archive;
  auto written = platform::write_atomic(
      destination, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!written) return std::move(written).error();

  JsonObject status;
  status.set_string("status", partial ? "partial" : "saved");
  return status.take();
}

}  // namespace ovrim::diagnostics
