/*
 * Turns queued and received events into lines of the run files. start() opens the first file and
 * puts the opening events in pending_; run() must follow it and empties pending_ before asking the
 * source for more, so events the writer makes itself pass through the same steps as received ones.
 * Each turn leaves state for its later steps: enrich() moves the drop count into carried_drops_,
 * rotate_if_needed() sets rotated_, and the finished line enters ring_ before the incident check.
 * The order of steps in run() therefore matters.
 */
#include "diagnostics/run_writer.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "diagnostics/journal_names.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/log_record.hpp"
#include "diagnostics/run_folders.hpp"
#include "platform/file_flush.hpp"
#include "platform/process_info.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;

namespace {

// Fractions of a millisecond are cut off and a negative duration gives 0, so 1.9 ms becomes 1 and
// a reading before the clock's origin cannot wrap to a huge unsigned number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// a - b, clamped to the signed 64-bit range.
std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  // The clamp comes before the cast, so the result lies between -kMax and kMax and the negation
  // below cannot overflow.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) return static_cast<std::int64_t>(std::min(a - b, kMax));
  return -static_cast<std::int64_t>(std::min(b - a, kMax));
}

std::int64_t clamped_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The subtraction can overflow only when the signs differ, so the sign of a tells which end
    // was passed.
    return a < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

RuntimeEvent simple_event(std::uint64_t timestamp_ms, std::string_view event,
                          std::optional<std::string_view> stage = std::nullopt) {
  RuntimeEvent out;
  out.timestampMs = timestamp_ms;
  out.event = std::string(event);
  if (stage) out.stage = std::string(*stage);
  return out;
}

std::string_view string_or_null(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string_view("null");
}

// A missing or non-string value counts as a different word. triggers_incident() depends on this
// when it negates the result: a stateChanged record without a code is an incident.
bool has_word(const json::Value& record, std::string_view key, std::string_view word) {
  const json::Value* v = record.find(key);
  return v != nullptr && v->is_string() && v->as_string() == word;
}

bool triggers_incident(const json::Value& record) {
  const std::string_view event = string_or_null(record, "event");
  if (event == "panic" || event == "previousRunIncomplete") return true;
  if (event == "ipcFinished") return has_word(record, "outcome", "failed");
  if (event == "stateChanged") return !has_word(record, "code", "none");
  if (event == "uiEvent") {
    const std::string_view stage = string_or_null(record, "stage");
    return stage == "uiContentTerminated" || stage == "unhandledRejection" || stage == "jsError";
  }
  return false;
}

// Incidents with equal keys count as the same trouble. Absent parts stay in as "null" to hold
// their places: a failed ipcFinished that has only the action connect gives
// ipcFinished:null:connect:null:null.
std::string incident_key(const json::Value& record) {
  std::string key;
  for (std::string_view part : {"event", "stage", "action", "code", "session"}) {
    if (!key.empty()) key.push_back(':');
    key += string_or_null(record, part);
  }
  return key;
}

void set_optional_string(JsonObject& out, std::string_view key,
                         const std::optional<std::string>& text) {
  if (text) out.set_string(key, *text);
}

void set_optional_signed(JsonObject& out, std::string_view key,
                         const std::optional<std::int64_t>& number) {
  if (number) out.set_signed(key, *number);
}

}  // namespace

// The initialisers read options_ because the parameter has been moved from, and they rely on
// options_ being declared before clock_ and incidents_folder_. The clock, shared and started
// objects are not owned and must outlive the writer.
RunWriter::RunWriter(RunWriterOptions options, RunShared& shared, StartupSignal& started)
    : options_(std::move(options)),
      clock_(*options_.clock),
      shared_(shared),
      started_(started),
      incidents_folder_(incidents_dir(options_.runtime_folder)) {}

std::uint64_t RunWriter::wall_ms() const {
  return whole_ms(clock_.system_now().time_since_epoch());
}

std::uint64_t RunWriter::elapsed_ms() const {
  return whole_ms(clock_.monotonic_now() - shared_.process_start);
}

std::optional<std::filesystem::path> RunWriter::current_file() const {
  if (!file_) return std::nullopt;
  return file_->path;
}

bool RunWriter::start() {
  const auto& folder = options_.runtime_folder;
  // The part of the path that exists is checked before create_directories() could follow it, and
  // the whole chain again afterwards. The second check also decides whether creation worked, so
  // the error code can be ignored.
  if (existing_chain_has_link(folder)) return false;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  if (!is_plain_directory_chain(folder)) return false;

  run_id_ = common::new_uuid_v4();
  process_id_ = platform::current_process_id();
  const std::uint64_t started_ms = wall_ms();
  pending_.push_back(simple_event(started_ms, "processStarted", "earlyEntry"));
  // Asked before this run's own file is created, which would otherwise be the newest in the
  // folder. The finding is queued behind processStarted and so takes sequence 2.
  if (auto previous = previous_run_without_clean_end(folder)) {
    RuntimeEvent incomplete =
        simple_event(started_ms, "previousRunIncomplete", "priorRunWithoutCleanMarker");
    incomplete.session = common::format_uuid(*previous);
    pending_.push_back(std::move(incomplete));
  }

  const std::string name = run_file_name(started_ms, run_id_);
  auto created = platform::AppendFile::create_new(folder / name);
  if (!created.ok()) {
    pending_.clear();
    return false;
  }
  file_ = OpenRunFile{folder / name, std::move(*created), 0, started_ms};
  prune_run_files(folder, kMaxRunFiles, name, started_ms);
  prune_run_files(incidents_folder_, kMaxIncidentFiles, std::nullopt, started_ms);
  last_prune_ = clock_.monotonic_now();
  return true;
}

RuntimeEvent RunWriter::next_record(RecordSource& source, bool& closed) {
  closed = false;
  // Queued events go first, so closed is reported only once pending_ is empty. A clockChanged
  // event caused by the last received record is therefore still handled.
  if (!pending_.empty()) {
    RuntimeEvent record = std::move(pending_.front());
    pending_.pop_front();
    return record;
  }
  RuntimeEvent record;
  switch (source.receive(record, kHeartbeatAfter)) {
    case RecordSource::Received::kRecord:
      return record;
    case RecordSource::Received::kTimedOut:
      return simple_event(wall_ms(), "heartbeat");
    case RecordSource::Received::kClosed:
      break;
  }
  closed = true;
  return record;
}

void RunWriter::run(RecordSource& source) {
  for (;;) {
    bool closed = false;
    RuntimeEvent record = next_record(source, closed);
    if (closed) break;
    // Handled before a sequence number is taken, so a flush leaves no gap in the numbering.
    if (record.event == kFlushCommand) {
      carry_out_flush(record);
      continue;
    }
    const std::uint64_t now = wall_ms();
    const std::uint64_t elapsed = elapsed_ms();
    check_clock(now, elapsed);
    // The number is used up even when the record is then rejected: if the second record is
    // refused, the next line carries 3.
    const std::uint64_t sequence = ++sequence_;
    rotated_ = false;

    auto normalised = normalize_record(enrich(record, elapsed));
    // enrich() has already emptied the shared drop counter, so its count must go back. A rejected
    // record adds 0 for itself, while one that finds no file to go to adds 1.
    if (!normalised) {
      return_carried_drops(0);
      continue;
    }
    const std::string line = record_line(*normalised);
    if (!rotate_if_needed(line.size(), now)) {
      return_carried_drops(1);
      continue;
    }
    write_record(line, sequence);

    // Added before check_incident(), so an incident file ends with the record that caused it.
    ring_.push_back(line);
    if (ring_.size() > kIncidentRingLines) ring_.pop_front();
    // Code none ends the remembered trouble: the same key may give an incident again, still
    // subject to kIncidentInterval.
    if (has_word(*normalised, "event", "stateChanged") && has_word(*normalised, "code", "none")) {
      last_incident_key_.reset();
    }
    check_incident(*normalised, now);
    if (has_word(*normalised, "event", "processStopped")) flush_current_file();

    const auto monotonic = clock_.monotonic_now();
    // The interval is tested only after a record has come this far, so in a quiet run the
    // heartbeats bring the periodic pruning about.
    if (writes_since_prune_ >= kPruneAfterWrites || rotated_ ||
        monotonic - last_prune_ >= kPruneInterval) {
      prune_runtime_folder();
    }
  }
  file_.reset();
}

void RunWriter::return_carried_drops(std::uint64_t lost_now) {
  // Added rather than stored, because new drops may have been counted since enrich() took the old
  // ones. With 4 carried and 1 lost now, the counter grows by 5.
  shared_.dropped.fetch_add(carried_drops_ + lost_now, std::memory_order_relaxed);
  carried_drops_ = 0;
}

void RunWriter::carry_out_flush(const RuntimeEvent& command) {
  // The flush must come before the release store, so that a thread which sees the number by an
  // acquire load knows the flush call has returned. A missing or negative value is acknowledged as
  // 0.
  flush_current_file();
  const std::uint64_t n =
      command.value && *command.value >= 0 ? static_cast<std::uint64_t>(*command.value) : 0;
  shared_.flush_acknowledged.store(n, std::memory_order_release);
}

void RunWriter::flush_current_file() {
  if (file_) (void)platform::flush_file_to_disk(file_->path);
}

void RunWriter::check_clock(std::uint64_t now_ms, std::uint64_t elapsed) {
  if (previous_wall_ms_) {
    // Drift is how far the wall clock moved beyond the monotonic one. Set back an hour during a 1
    // s pause, it moved -3,599,000 ms against 1,000, a drift of -3,600,000. Exactly 5000 either
    // way is not reported.
    const std::int64_t wall_step = signed_difference(now_ms, *previous_wall_ms_);
    const std::int64_t monotonic_step = signed_difference(elapsed, previous_elapsed_ms_);
    const std::int64_t drift = clamped_difference(wall_step, monotonic_step);
    if (drift > kClockJumpMs || drift < -kClockJumpMs) {
      RuntimeEvent changed = simple_event(now_ms, "clockChanged");
      changed.value = drift;
      pending_.push_back(std::move(changed));
    }
  }
  // Updated on every call, so one jump is reported once and the queued clockChanged record is
  // compared with readings taken after it.
  previous_wall_ms_ = now_ms;
  previous_elapsed_ms_ = elapsed;
}

json::Value RunWriter::enrich(const RuntimeEvent& record, std::uint64_t elapsed) {
  JsonObject out;
  out.set_unsigned("schemaVersion", kRecordSchemaVersion)
      .set_unsigned("timestampMs", record.timestampMs)
      .set_string("event", record.event);
  set_optional_string(out, "stage", record.stage);
  set_optional_signed(out, "value", record.value);
  set_optional_string(out, "action", record.action);
  set_optional_string(out, "outcome", record.outcome);
  set_optional_string(out, "code", record.code);
  set_optional_string(out, "phase", record.phase);
  // Two levels of optional: an empty outer one leaves the key out, an empty inner one writes null.
  if (record.desiredConnected) {
    if (*record.desiredConnected) {
      out.set_bool("desiredConnected", **record.desiredConnected);
    } else {
      out.set_null("desiredConnected");
    }
  }
  set_optional_signed(out, "durationMs", record.durationMs);
  set_optional_string(out, "asset", record.asset);
  set_optional_signed(out, "line", record.line);
  set_optional_signed(out, "column", record.column);
  set_optional_string(out, "session", record.session);

  out.set_string("component", kRunComponent)
      .set_string("runID", common::format_uuid(run_id_))
      .set_unsigned("processID", process_id_)
      .set_string("version", kRunProgramVersion)
      .set_unsigned("sequence", sequence_)
      .set_unsigned("elapsedMs", elapsed);
  static constexpr std::string_view kAgeKeys[] = {"mainResponseAgeMs", "settingsResponseAgeMs",
                                                  "welcomeResponseAgeMs"};
  for (std::size_t i = 0; i < shared_.window_stamps.size(); ++i) {
    // Stamps hold milliseconds since process start plus 1, leaving 0 for a window that has not
    // signalled. Stamp 1001 at elapsed 5000 gives an age of 4000; a stamp later than elapsed gives
    // 0.
    const std::uint64_t stamp = shared_.window_stamps[i].load(std::memory_order_relaxed);
    if (stamp == 0) continue;
    const std::uint64_t signalled = stamp - 1;
    out.set_unsigned(kAgeKeys[i], elapsed > signalled ? elapsed - signalled : 0);
  }
  // Reading and zeroing in one exchange keeps a drop counted at the same moment from being lost.
  carried_drops_ = shared_.dropped.exchange(0, std::memory_order_relaxed);
  out.set_unsigned("droppedRecords", carried_drops_);
  if (record.event == "processStarted" || record.event == "heartbeat") {
    const platform::ProcessResources resources = options_.read_resources();
    if (resources.working_set_bytes) out.set_unsigned("rssBytes", *resources.working_set_bytes);
    if (resources.peak_working_set_bytes) {
      out.set_unsigned("peakRssBytes", *resources.peak_working_set_bytes);
    }
    if (resources.handle_count) out.set_unsigned("handleCount", *resources.handle_count);
  }
  return out.take();
}

bool run_file_needs_rotation(std::uint64_t file_bytes, std::uint64_t line_bytes,
                             std::uint64_t now_ms, std::uint64_t begun_ms) {
  // The test for an earlier clock must precede the subtraction, which would wrap in unsigned
  // arithmetic.
  return file_bytes + line_bytes > kMaxRunFileBytes || now_ms < begun_ms ||
         now_ms - begun_ms > kMaxRunFileAgeMs;
}

bool RunWriter::rotate_if_needed(std::uint64_t line_bytes, std::uint64_t now_ms) {
  if (file_ && !run_file_needs_rotation(file_->bytes, line_bytes, now_ms, file_->begun_ms)) {
    return true;
  }
  // The extra identifier keeps names apart when two files of one run begin in the same
  // millisecond. If creation fails, file_ is left as it was and the next record tries again.
  const std::string name = rotated_run_file_name(now_ms, run_id_, common::new_uuid_v4());
  const auto path = options_.runtime_folder / name;
  auto created = platform::AppendFile::create_new(path);
  if (!created.ok()) return false;
  file_ = OpenRunFile{path, std::move(*created), 0, now_ms};
  rotated_ = true;
  return true;
}

void RunWriter::write_record(const std::string& line, std::uint64_t sequence) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  if (!file_->file.write_all({bytes, line.size()}).ok()) {
    return_carried_drops(1);
    return;
  }
  file_->bytes += line.size();
  ++writes_since_prune_;
  // Sequence 1 is the processStarted record queued by start(). Start-up is signalled only after
  // that line was written and the flush call made.
  if (sequence == 1) {
    flush_current_file();
    started_.notify();
  }
}

void RunWriter::check_incident(const json::Value& record, std::uint64_t now_ms) {
  if (!triggers_incident(record)) return;
  std::string key = incident_key(record);
  if (last_incident_key_ == key) return;
  const auto monotonic = clock_.monotonic_now();
  // Leaving here keeps the old key and time, so a different trouble held back by the interval can
  // still give an incident when it recurs later.
  if (last_incident_at_ && monotonic - *last_incident_at_ < kIncidentInterval) return;
  std::error_code ignored;
  std::filesystem::create_directories(incidents_folder_, ignored);
  if (!is_plain_directory_chain(incidents_folder_)) return;
  write_incident(now_ms);
  prune_run_files(incidents_folder_, kMaxIncidentFiles, std::nullopt, now_ms);
  last_incident_key_ = std::move(key);
  last_incident_at_ = monotonic;
}

void RunWriter::write_incident(std::uint64_t now_ms) {
  const auto path = incidents_folder_ / incident_file_name(now_ms, common::new_uuid_v4());
  auto created = platform::AppendFile::create_new(path);
  if (!created.ok()) return;
  // The ring's lines already end in a newline and are copied unchanged.
  for (const std::string& line : ring_) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    (void)created->write_all({bytes, line.size()});
  }
}

void RunWriter::prune_runtime_folder() {
  // The open file is named as the one to keep, since after a backward clock change its name may
  // sort as older than others.
  const std::optional<std::string> keep =
      file_ ? std::optional<std::string>(file_->path.filename().string()) : std::nullopt;
  prune_run_files(options_.runtime_folder, kMaxRunFiles, keep, wall_ms());
  writes_since_prune_ = 0;
  last_prune_ = clock_.monotonic_now();
}

}  // namespace ovrim::diagnostics
