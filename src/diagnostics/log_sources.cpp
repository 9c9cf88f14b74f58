/*
 * Gathers the journal files of a folder into one bounded JSONL text and places such texts in an
 * export with a summary of what was collected. read_log_dir walks the sorted names from the newest
 * back, within limits on files, time and bytes, and returns an object with "available",
 * "truncated" and "jsonl". collect_log_source takes an object of that shape, trims the text to the
 * source's own window, counts what is left and stores the summary and, for an available source,
 * the text.
 */
#include "diagnostics/log_sources.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/bounded_file.hpp"
#include "diagnostics/journal_names.hpp"
#include "diagnostics/journal_tail.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/utf8_lossy.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;

namespace {

// The cap counts names that pass the filter, so other files in the folder do not use it up.
std::vector<std::string> journal_names_in(std::vector<std::string> listed) {
  std::vector<std::string> names;
  for (auto& name : listed) {
    if (names.size() == kMaxJournalNamesListed) break;
    if (is_journal_file_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A missing key or a value that is not a bool reads as false.
bool flag_true(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// first and last are the smallest and largest times, whatever the order of the lines; both are
// empty when records is 0.
struct TimeSpan {
  std::uint64_t records = 0;
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
};

TimeSpan time_span(std::string_view jsonl) {
  TimeSpan span;
  while (!jsonl.empty()) {
    const std::size_t end = jsonl.find('\n');
    const std::string_view line = jsonl.substr(0, end);
    // The last line may lack its "\n": find then gives npos, substr has taken the rest, and the
    // whole remainder is removed so that the loop ends.
    jsonl.remove_prefix(end == std::string_view::npos ? jsonl.size() : end + 1);
    auto parsed = json::parse(line);
    if (!parsed.ok()) continue;
    const json::Value* stamp = parsed->find("timestampMs");
    if (stamp == nullptr || !stamp->is_unsigned()) continue;
    const std::uint64_t t = stamp->as_unsigned();
    ++span.records;
    // value_or(t) lets the first stamp set both ends. Times 5, 3, 9 give first 3 and last 9.
    span.first = std::min(span.first.value_or(t), t);
    span.last = std::max(span.last.value_or(t), t);
  }
  return span;
}

json::Value optional_time(const std::optional<std::uint64_t>& t) {
  return t ? json::Value::make_unsigned(*t) : json::Value();
}

}  // namespace

json::Value read_log_dir(const std::filesystem::path& folder, std::uint64_t now_ms,
                         const common::Clock& clock) {
  auto listed = platform::list_folder_names(folder);
  if (!listed.ok()) return JsonObject().set_bool("available", false).take();
  const std::vector<std::string> names = journal_names_in(std::move(*listed));
  // Names beyond the read limit are never opened, so the result is marked as cut short from the
  // start.
  bool truncated = names.size() > kMaxJournalFilesRead;

  const auto started = clock.monotonic_now();
  std::vector<std::string> excerpts;  // newest file first
  std::size_t collected = 0;
  std::size_t visited = 0;
  for (auto it = names.rbegin(); it != names.rend() && visited < kMaxJournalFilesRead;
       ++it, ++visited) {
    // Checked between files only, so a file once begun is finished even if it overruns the budget.
    if (clock.monotonic_now() - started > kFolderReadBudget) {
      truncated = true;
      break;
    }
    auto opened = open_bounded_regular_file(folder / *it, kMaxJournalFileBytes);
    auto* file = std::get_if<BoundedFile>(&opened);
    // A file that can't be used costs only itself and the walk goes on to older ones, whereas
    // running out of time or bytes ends it.
    if (file == nullptr || file->bytes.size() > kMaxJournalFileBytes) {
      truncated = true;
      continue;
    }
    Excerpt excerpt = read_jsonl_tail(decode_utf8_lossy(file->bytes), now_ms, kFolderWindowMs);
    // Stops instead of trying a smaller, older file, which would leave a gap in the text.
    if (collected + excerpt.jsonl.size() > kMaxExcerptBytes) {
      truncated = true;
      break;
    }
    collected += excerpt.jsonl.size();
    truncated = truncated || excerpt.truncated;
    excerpts.push_back(std::move(excerpt.jsonl));
  }
  std::string jsonl;
  jsonl.reserve(collected);
  // Collected newest first, so a reverse walk puts the oldest file's lines at the front.
  for (auto it = excerpts.rbegin(); it != excerpts.rend(); ++it) jsonl += *it;
  return JsonObject()
      .set_bool("available", true)
      .set_bool("truncated", truncated)
      .set_string("jsonl", jsonl)
      .take();
}

void collect_log_source(ExportInput& input, std::string_view source, const json::Value& value) {
  const json::Value* text = value.find("jsonl");
  const std::string_view jsonl = text != nullptr && text->is_string() ? text->as_string() : "";
  const std::uint64_t window =
      source == kIncidentsSource ? kIncidentsWindowMs : kDefaultSourceWindowMs;
  // Trimmed with the export's own time, so the counts below describe the text that is stored and
  // not the one handed in.
  Excerpt excerpt = read_jsonl_tail(jsonl, input.generatedAtMs, window);
  const TimeSpan span = time_span(excerpt.jsonl);

  const bool available = flag_true(value, "available");
  const bool truncated = flag_true(value, "truncated") || excerpt.truncated;
  const json::Value* legacy = value.find("legacy");
  const bool legacy_flag = legacy != nullptr && legacy->is_bool() && legacy->as_bool();
  // Unavailable outranks truncated when both hold.
  const std::string_view status =
      !available ? kStatusUnavailable : (truncated ? kStatusTruncated : kStatusCollected);

  // Stored for unavailable sources too, so the export still accounts for them. The window is
  // turned from milliseconds into hours: 86400000 / 3600000 gives 24.
  set_collection_record(input, source,
                        JsonObject()
                            .set_string("status", status)
                            .set_unsigned("bytes", excerpt.jsonl.size())
                            .set_unsigned("records", span.records)
                            .set("firstTimestampMs", optional_time(span.first))
                            .set("lastTimestampMs", optional_time(span.last))
                            .set_unsigned("requestedWindowHours", window / 3'600'000)
                            .set_bool("legacy", legacy_flag)
                            .take());
  // Must stay after the summary, which takes the text's size before this move gives the text away.
  if (available) replace_entry(input, std::string(source) + ".jsonl", std::move(excerpt.jsonl));
}

}  // namespace ovrim::diagnostics
