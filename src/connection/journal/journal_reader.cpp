/*
 * Turns the journal files of a folder into one excerpt of recent records within a time window and
 * a byte budget. Files are taken from the back of the list and their lines from last to first, so
 * the budget goes to the newest records; the kept ones are reversed at the end. Each line is
 * parsed and rebuilt from known keys with checked values, never copied through. Lines that are
 * rejected or too long, files that cannot be read and an exhausted budget mark the excerpt
 * truncated; skipped lines do not.
 */
#include "connection/journal/journal_reader.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/error_codes.hpp"
#include "common/json.hpp"
#include "connection/journal/journal_file_writer.hpp"
#include "connection/journal/journal_files.hpp"
#include "connection/journal/journal_vocabulary.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::connection::journal {

namespace {

namespace json = common::json;

// A finished key and value pair, already in JSON form so that values of different types can be
// sorted and written alike. The key is only a view, so it must outlive the field; the callers pass
// string literals.
struct Field {
  std::string_view key;
  std::string json_text;
};

std::string as_json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Source keys of the record object that pass on as integers under the same key.
constexpr std::string_view kIntegerKeys[] = {
    "durationMs",     "value",       "attempt",         "backendAttempt", "osCode",
    "interfaceIndex", "routeMetric", "interfaceMetric", "prefixLength",   "mtu",
    "childProcessId"};

// An integer that fits a signed 64-bit number, as JSON text.
std::optional<std::string> signed_integer_text(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == json::Type::Negative) return std::to_string(v->as_negative());
  // 9223372036854775807 passes, while a durationMs of 18446744073709551615 does not fit and loses
  // its key in the excerpt.
  if (v->is_unsigned() &&
      v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::to_string(v->as_unsigned());
  }
  return std::nullopt;
}

std::optional<std::string> unsigned_text(const json::Value* v) {
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return std::to_string(v->as_unsigned());
}

// Parsing and formatting again gives one spelling whatever the source used; text that is not a
// UUID yields nothing.
std::optional<std::string> uuid_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto uuid = common::parse_uuid(v->as_string());
  if (!uuid) return std::nullopt;
  return as_json_string(common::format_uuid(*uuid));
}

// Accepts at most 39 characters out of digits, "+", "-" and ".". "0.4.5" passes, while
// "0.4.5-beta" fails because of its letters.
bool is_version_text(std::string_view text) {
  return text.size() < 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
         });
}

// A missing value leaves the key out; the excerpt does not write null for it.
void add(std::vector<Field>& out, std::string_view key, std::optional<std::string> text) {
  if (text) out.push_back(Field{key, std::move(*text)});
}

// Writes what `normalise` returns instead of the source text. A key that is absent or not a
// string, null included, is left out.
void add_word(std::vector<Field>& out, const json::Value& record, std::string_view key,
              std::string_view (*normalise)(std::string_view)) {
  const json::Value* v = record.find(key);
  if (v != nullptr && v->is_string())
    out.push_back(Field{key, as_json_string(normalise(v->as_string()))});
}

// Binds the word list, because add_word takes a plain function with a single argument.
std::string_view action_word(std::string_view t) {
  return allowlist_token(t, excerpt_action_words());
}
std::string_view phase_word(std::string_view t) {
  return allowlist_token(t, excerpt_phase_words());
}

void add_record_fields(std::vector<Field>& out, const json::Value& record) {
  add_word(out, record, "action", action_word);
  add_word(out, record, "phase", phase_word);
  add_word(out, record, "code", common::canonical_error_code);
  add_word(out, record, "outcome", outcome_word);
  add_word(out, record, "backend", backend_word);
  add_word(out, record, "stage", stage_name);
  for (const auto key : kIntegerKeys) add(out, key, signed_integer_text(record.find(key)));
  // The excerpt spells this key and "traceID" differently from the journal line, while
  // "operationId" keeps its spelling.
  add(out, "probeID", uuid_text(record.find("probeId")));
  add(out, "traceID", uuid_text(record.find("traceId")));
  add(out, "operationId", uuid_text(record.find("operationId")));
}

void add_line_fields(std::vector<Field>& out, const json::Value& line) {
  add(out, "session", uuid_text(line.find("session")));
  add(out, "processID", unsigned_text(line.find("processID")));
  add(out, "sequence", unsigned_text(line.find("sequence")));
  add(out, "elapsedMs", unsigned_text(line.find("elapsedMs")));
  const json::Value* version = line.find("version");
  if (version != nullptr && version->is_string() && is_version_text(version->as_string())) {
    out.push_back(Field{"version", as_json_string(version->as_string())});
  }
  const json::Value* component = line.find("component");
  if (component != nullptr && component->is_string()) {
    const auto word = allowlist_token(component->as_string(), excerpt_component_names());
    // Unlike the words of the record, an unrecognised component loses its key instead of being
    // written as a substitute word.
    if (word != kUnknownWord) out.push_back(Field{"component", as_json_string(word)});
  }
}

// Sorts the caller's fields in place by key, so the functions above may add them in any order.
std::string serialise(std::vector<Field>& fields) {
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string out;
  json::StringWriter w(out);
  w.begin_object();
  for (const auto& f : fields) w.key(f.key).raw(f.json_text);
  w.end_object();
  return out;
}

bool outside_window(std::uint64_t timestamp_ms, std::uint64_t now_ms, std::uint64_t window_ms) {
  // Times after `now_ms` are ruled out first, since the unsigned subtraction would wrap for them.
  // An age equal to the window still counts as inside.
  return timestamp_ms > now_ms || now_ms - timestamp_ms > window_ms;
}

}  // namespace

NormalisedLine normalise_journal_line(std::string_view line, std::uint64_t now_ms,
                                      std::uint64_t window_ms, std::size_t budget) {
  using Verdict = NormalisedLine::Verdict;
  auto parsed = json::parse(line);
  // The verdicts differ in effect: a rejected line marks the excerpt truncated, a skipped one
  // leaves no trace. The structure is checked before the window, so a malformed line is rejected
  // however old it is.
  if (!parsed.ok()) return {Verdict::kRejected, {}};
  const json::Value* record = parsed->find("record");
  if (record == nullptr || !record->is_object()) return {Verdict::kRejected, {}};
  const json::Value* schema = record->find("schemaVersion");
  const json::Value* time = record->find("timestampMs");
  const json::Value* event = record->find("event");
  if (schema == nullptr || !schema->is_unsigned() || schema->as_unsigned() != 1 ||
      time == nullptr || !time->is_unsigned() || event == nullptr || !event->is_string() ||
      allowlist_token(event->as_string(), excerpt_event_names()) == kUnknownWord) {
    return {Verdict::kRejected, {}};
  }
  if (outside_window(time->as_unsigned(), now_ms, window_ms)) return {Verdict::kSkipped, {}};
  // The budget here selects the kind of excerpt and is not the number of bytes left;
  // ExcerptBuilder passes the same value for each line and does the counting itself.
  if (event->as_string() == "tunnelDiagnostic" && budget <= kSmallExcerptBudget) {
    return {Verdict::kSkipped, {}};
  }
  std::vector<Field> fields;
  // Enough for the largest record without growing: 3 fixed fields, 6 words, 11 integers, 3 ids and
  // 6 line fields make 29.
  fields.reserve(32);
  fields.push_back(Field{"schemaVersion", "1"});
  fields.push_back(Field{"timestampMs", std::to_string(time->as_unsigned())});
  fields.push_back(Field{"event", as_json_string(event->as_string())});
  add_record_fields(fields, *record);
  add_line_fields(fields, *parsed);
  return {Verdict::kKept, serialise(fields)};
}

namespace {

// Collects kept records newest first and stops once the budget is exceeded.
class ExcerptBuilder {
 public:
  ExcerptBuilder(std::uint64_t now_ms, std::uint64_t window_ms, std::size_t budget)
      : now_ms_(now_ms), window_ms_(window_ms), budget_(budget) {}

  bool full() const { return full_; }
  void mark_truncated() { snapshot_.truncated = true; }

  // Takes the lines of one file's content from the last to the first.
  void add_file(std::string_view content) {
    std::size_t end = content.size();
    while (!full_) {
      // For "a\nb\n" the pieces are "", "b" and "a". The test for 0 covers content that starts
      // with a line feed, where end - 1 would wrap.
      const std::size_t cut = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
      const std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
      add_line(content.substr(begin, end - begin));
      if (cut == std::string_view::npos) break;
      end = cut;
    }
  }

  // Callable only on an expiring builder, because it moves the snapshot out. Walking the kept
  // records backwards restores the order in which they were written.
  JournalSnapshot finish() && {
    snapshot_.available = true;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      snapshot_.jsonl += *it;
      snapshot_.jsonl += '\n';
    }
    return std::move(snapshot_);
  }

 private:
  void add_line(std::string_view line) {
    // The piece after a file's final line feed is empty and must not count as a damaged line.
    if (line.empty()) return;
    if (line.size() > kReaderMaxLineBytes) {
      mark_truncated();
      return;
    }
    auto normalised = normalise_journal_line(line, now_ms_, window_ms_, budget_);
    if (normalised.verdict == NormalisedLine::Verdict::kRejected) {
      mark_truncated();
      return;
    }
    if (normalised.verdict == NormalisedLine::Verdict::kSkipped) return;
    // The extra byte is the line feed that finish() adds, so the total matches the final text.
    // With a budget of 100, two records of 49 bytes fit exactly.
    total_ += normalised.record.size() + 1;
    if (total_ > budget_) {
      mark_truncated();
      // Stops at the first record that does not fit, even if an older one is shorter, so no gap
      // opens between the kept records for lack of space.
      full_ = true;
      return;
    }
    kept_.push_back(std::move(normalised.record));
  }

  std::uint64_t now_ms_;
  std::uint64_t window_ms_;
  std::size_t budget_;
  std::size_t total_ = 0;
  bool full_ = false;
  std::vector<std::string> kept_;
  JournalSnapshot snapshot_;
};

// Reads one journal file into the builder, or marks the excerpt truncated when it cannot.
void read_file_into(const std::filesystem::path& path, ExcerptBuilder& builder) {
  // Asking for one byte above the limit makes an oversized file show itself. The reported size and
  // the bytes read are both tested, as the file may grow in between.
  const auto read = platform::read_file_nofollow(path, kReaderMaxFileBytes + 1);
  if (!read.ok() || read->attributes.is_directory || read->attributes.is_link ||
      read->attributes.size > kReaderMaxFileBytes || read->bytes.size() > kReaderMaxFileBytes) {
    builder.mark_truncated();
    return;
  }
  builder.add_file(read->bytes);
}

}  // namespace

JournalSnapshot read_journal_snapshot(const std::filesystem::path& folder, std::uint64_t now_ms,
                                      std::uint64_t window_ms, std::size_t budget) {
  if (!check_plain_directories(folder).ok()) return {};
  const auto files = list_journal_files(folder);
  if (!files.ok()) return {};
  ExcerptBuilder builder(now_ms, window_ms, budget);
  std::size_t looked_at = 0;
  // Goes from the back because the newest files have to come first, both for the budget and for
  // the reversal in finish(). The file limit counts skipped files too, as `continue` still
  // advances the counter.
  for (auto it = files->rbegin();
       it != files->rend() && looked_at < kReaderMaxFiles && !builder.full(); ++it, ++looked_at) {
    // Uses the time in the file's name, so an outdated file is never opened. An age of exactly
    // kRetentionMs is already too old, unlike the window test for records.
    if (it->timestampMs > now_ms || now_ms - it->timestampMs >= kRetentionMs) continue;
    read_file_into(folder / it->name, builder);
  }
  return std::move(builder).finish();
}

}  // namespace ovrim::connection::journal
