/*
 * Runs a list of collectors on a few detached threads and gathers their results through a locked
 * channel until all have arrived, the deadline passes or no worker is left. Collectors without a
 * result then get a timeout record that says whether they had started. After that the launcher's
 * failure file and the log folders are read on the calling thread. Workers are not joined: they
 * share a reference-counted RunState with the caller, so one that hangs can finish later and have
 * its result dropped. A process-wide counter limits the workers of overlapping runs together.
 */
#include "diagnostics/collection_step.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf8.hpp"
#include "diagnostics/bounded_file.hpp"
#include "diagnostics/collection_deadline.hpp"
#include "diagnostics/collector_scripts.hpp"
#include "diagnostics/elapsed_ms.hpp"
#include "diagnostics/journal_names.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"
#include "diagnostics/log_sources.hpp"
#include "diagnostics/network_snapshot.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;
using std::chrono::milliseconds;

namespace {

// Raised before a thread is created and lowered as the last step of a worker, or by start_workers
// when creation fails. Workers that outlive their run still count.
std::atomic<unsigned> g_running_workers{0};

// How long the step waits at a time for a result before it looks at its clock again.
constexpr milliseconds kReceiveSlice{10};

// What one run shares with its workers; alive until the last holder lets go.
struct RunState {
  // Not owned. A worker reads it once more after delivering a result, which can be after
  // collect_sources has returned, so the clock must outlive the workers and not just the call.
  const common::Clock* clock = nullptr;
  common::Clock::MonotonicTime start;
  common::Clock::MonotonicTime deadline;

  // Guards the queue once workers exist; it is filled before that without the lock.
  std::mutex queue_mutex;
  std::deque<NamedCollector> queue;

  std::mutex started_mutex;
  // Queue time in milliseconds by collector name, entered when a worker takes the job. It tells a
  // collector that still runs from one that never left the queue.
  std::map<std::string, std::uint64_t> started;

  // The result channel: many senders, one receiver.
  std::mutex channel_mutex;
  std::condition_variable channel_ready;
  std::deque<std::pair<std::string, json::Value>> results;
  // Workers that may still deliver. At zero, with no results waiting, the receiver stops without
  // waiting for the deadline.
  unsigned senders = 0;
  bool receiver_gone = false;

  // False when the receiver is gone: the result is dropped.
  bool send(std::string name, json::Value result) {
    {
      // The check and the insertion share one lock, so no result can slip in after the receiver
      // has cleared the channel.
      std::lock_guard lock(channel_mutex);
      if (receiver_gone) return false;
      results.emplace_back(std::move(name), std::move(result));
    }
    channel_ready.notify_all();
    return true;
  }
  // The notification lets the receiver see the last worker's end at once instead of after its wait
  // slice.
  void drop_sender() {
    {
      std::lock_guard lock(channel_mutex);
      --senders;
    }
    channel_ready.notify_all();
  }
};

// An exception that left the thread function would end the process, so it becomes an ordinary
// "unavailable" record.
json::Value run_guarded(const NamedCollector& job) {
  try {
    return job.run();
  } catch (...) {
    return JsonObject()
        .set_string("status", kStatusUnavailable)
        .set_string("reason", "collectorPanicked")
        .take();
  }
}

// Takes the state by value, so this copy keeps it alive when the run has already returned.
void collector_worker(std::shared_ptr<RunState> run) {
  for (;;) {
    // The deadline is looked at between jobs; a running collector is not interrupted and has to
    // bound its own work.
    if (run->clock->monotonic_now() >= run->deadline) break;
    NamedCollector job;
    {
      std::lock_guard lock(run->queue_mutex);
      if (run->queue.empty()) break;
      job = std::move(run->queue.front());
      run->queue.pop_front();
    }
    const std::uint64_t queue_ms = whole_ms(run->start, run->clock->monotonic_now());
    {
      // Entered before the collector runs, or one that hangs would be reported as not started.
      std::lock_guard lock(run->started_mutex);
      run->started[job.name] = queue_ms;
    }
    json::Value result;
    {
      // The scope ends the thread's deadline as soon as the collector returns.
      ScopedCollectionDeadline deadline(run->deadline);
      result = run_guarded(job);
    }
    // set_member needs an object to add to. A result of another kind is lost and leaves a record
    // with just the two members below.
    if (!result.is_object()) result = json::Value::make_object({});
    set_member(result, "queueMs", json::Value::make_unsigned(queue_ms));
    set_member(result, "started", json::Value::make_bool(true));
    // A refused result means the run is over, so the jobs still queued are left alone.
    if (!run->send(std::move(job.name), std::move(result))) break;
  }
  run->drop_sender();
  g_running_workers.fetch_sub(1);
}

// Raises the worker counter when it is below the limit.
bool claim_worker_slot() {
  // A failed exchange reloads the count, so the limit is checked again. If two runs both see 1,
  // one raises it to 2 and the other then reads 2 and gives up.
  unsigned seen = g_running_workers.load();
  while (seen < kMaxCollectionWorkers) {
    if (g_running_workers.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

void start_workers(const std::shared_ptr<RunState>& run) {
  for (unsigned attempt = 0; attempt < kMaxCollectionWorkers; ++attempt) {
    // When no slot is free, no sender is registered and the run ends at once with "workerLimit"
    // records.
    if (!claim_worker_slot()) continue;
    {
      // Counted before the thread exists; a quick worker could otherwise call drop_sender first
      // and take the unsigned count below zero.
      std::lock_guard lock(run->channel_mutex);
      ++run->senders;
    }
    try {
      std::thread(collector_worker, run).detach();
    } catch (const std::system_error&) {
      // No thread: give the slot back, or the process would lose it for good.
      run->drop_sender();
      g_running_workers.fetch_sub(1);
    }
  }
}

// Receives until ten results arrived, the deadline passed or every worker ended.
std::vector<std::pair<std::string, json::Value>> receive_results(RunState& run,
                                                                 std::size_t expected) {
  std::vector<std::pair<std::string, json::Value>> received;
  std::unique_lock lock(run.channel_mutex);
  while (received.size() < expected) {
    // Waiting results are taken before the senders and the clock are looked at, so those already
    // delivered count even after the deadline.
    if (!run.results.empty()) {
      received.push_back(std::move(run.results.front()));
      run.results.pop_front();
      continue;
    }
    if (run.senders == 0) break;
    if (run.clock->monotonic_now() >= run.deadline) break;
    // Releases the lock while waiting, so workers can send. The wait is short because an injected
    // clock can move forward without notifying anyone.
    run.channel_ready.wait_for(lock, kReceiveSlice);
  }
  // Set under the same lock that send takes, so later results are refused.
  run.receiver_gone = true;
  run.results.clear();
  return received;
}

json::Value status_only(std::string_view status) {
  return JsonObject().set_string("status", status).take();
}

// Exact, case-sensitive match against a closed list, so free text from the file cannot reach the
// record as a stage.
bool is_launch_step(std::string_view stage) {
  static constexpr std::string_view kSteps[] = {
      "app path",    "command length", "allocate policy", "initialize policy",
      "set policy",  "create UI",      "verify policy",   "resume UI",
      "wait for UI", "UI exit status", "locate app"};
  for (const auto step : kSteps) {
    if (stage == step) return true;
  }
  return false;
}

// Eight digits exactly fill 32 bits, so the value cannot overflow: "8007000e" gives 2147942414.
// Shorter, longer or non-hex text gives no value.
std::optional<std::uint32_t> eight_hex_digits(std::string_view code) {
  if (code.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : code) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// UTF-16 little-endian to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended where char is
    // signed, which would spoil the combined unit.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return common::utf16_to_utf8(std::u16string_view(units), true).value_or(std::string());
}

}  // namespace

unsigned running_collection_workers() { return g_running_workers.load(); }

std::vector<NamedCollector> default_collectors() {
  // One host serves all script collectors. Each holds a shared pointer to it, so it stays alive in
  // copies that a late worker still runs.
  auto host = std::make_shared<PowerShellHost>(system_powershell_host());
  auto script = [host](json::Value (*collect)(const PowerShellHost&)) {
    return [host, collect] { return collect(*host); };
  };
  return {
      {"interfaces", [] { return collect_interfaces(); }},
      {"routes", [] { return collect_routes(); }},
      {"dns", script(collect_dns)},
      {"proxy", script(collect_proxy)},
      {"networkExtensions", script(collect_network_extensions)},
      {"environment", script(collect_environment)},
      {"service", script(collect_service)},
      {"os-incidents", script(collect_os_incidents)},
      {"modules", script(collect_modules)},
      {"service-events", script(collect_service_events)},
  };
}

void add_collector_result(ExportInput& input, std::string_view name, json::Value result) {
  json::Value data;
  // Taken out before the record is stored, so the data ends up in its own member and not in the
  // collection record.
  if (result.is_object()) data = take_member(result, "data");
  std::string bytes = pretty_json(data);
  set_collection_record(input, name, std::move(result));
  // The limit applies to the pretty text: a string of 2097150 plain letters plus its quotes is
  // kept, one letter more is left out. The record stays the same in both cases.
  if (!data.is_null() && bytes.size() <= kMaxCollectorMemberBytes) {
    input.entries.push_back({std::string(name) + ".json", std::move(bytes)});
  }
}

json::Value launcher_record(const std::optional<std::filesystem::path>& logs_folder,
                            const common::Clock& clock) {
  if (!logs_folder || !logs_folder->has_parent_path()) return status_only(kStatusUnavailable);
  const auto opened = open_bounded_regular_file(logs_folder->parent_path() / "launcher-error.txt",
                                                kMaxLauncherFileBytes);
  if (const auto* error = std::get_if<OpenError>(&opened)) {
    return status_only(error->kind == OpenFailure::kNotFound ? kStatusNotFound
                                                             : kStatusUnavailable);
  }
  const BoundedFile& file = std::get<BoundedFile>(opened);
  const std::int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(clock.system_now().time_since_epoch()).count();
  // An unknown write time or one in the future gives no usable age, so it counts as expired.
  if (!file.last_write_unix_ms || *file.last_write_unix_ms > now_ms) {
    return status_only(kStatusExpired);
  }
  // Whole seconds, rounded down: 604800999 ms is 604800 s and still accepted, 604801000 ms is not.
  const std::int64_t age_seconds = (now_ms - *file.last_write_unix_ms) / 1000;
  if (age_seconds > kLauncherRecordMaxAgeSeconds) return status_only(kStatusExpired);
  // An odd number of bytes cannot be whole UTF-16 units.
  if (file.bytes.size() > kMaxLauncherFileBytes || file.bytes.size() % 2 != 0) {
    return status_only(kStatusUnavailable);
  }

  const std::string text = utf16le_to_utf8(file.bytes);
  std::optional<std::string_view> stage;
  std::optional<std::string_view> code;
  std::string_view rest = text;
  // Walks the lines and keeps the first stage and the first code, in either order. Both are views
  // into text, which therefore has to live until the record is built.
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kStage = "Launch step: ";
    constexpr std::string_view kCode = "Windows error: 0x";
    if (!stage && line.substr(0, kStage.size()) == kStage) stage = line.substr(kStage.size());
    if (!code && line.substr(0, kCode.size()) == kCode) code = line.substr(kCode.size());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto os_code = code ? eight_hex_digits(*code) : std::nullopt;
  // One missing or unknown part rejects the whole record; a partial one is not reported.
  if (!stage || !os_code || !is_launch_step(*stage)) return status_only(kStatusUnavailable);
  return JsonObject()
      .set_string("status", kStatusAvailable)
      .set("data", JsonObject()
                       .set_string("stage", *stage)
                       .set_unsigned("osCode", *os_code)
                       .set_unsigned("ageSeconds", static_cast<std::uint64_t>(age_seconds))
                       .take())
      .take();
}

ExportInput collect_sources() {
  CollectionSetup setup;
  setup.collectors = default_collectors();
  setup.logs_folder = logs_dir();
  return collect_sources(setup);
}

ExportInput collect_sources(const CollectionSetup& setup) {
  auto run = std::make_shared<RunState>();
  run->clock = setup.clock;
  // Copies the collectors, since detached workers may run them after the caller's setup is gone.
  for (const auto& c : setup.collectors) run->queue.push_back(c);
  run->start = setup.clock->monotonic_now();
  run->deadline = run->start + setup.time;
  start_workers(run);

  auto results = receive_results(*run, setup.collectors.size());
  const auto now = setup.clock->monotonic_now();
  // Results are matched by name, so two collectors with the same name would count as one here.
  for (const auto& c : setup.collectors) {
    bool have = false;
    for (const auto& r : results) have = have || r.first == c.name;
    if (have) continue;
    JsonObject record;
    record.set_string("status", kStatusTimeout);
    std::optional<std::uint64_t> started;
    {
      // Still needed after the wait, because workers of this run may be adding entries.
      std::lock_guard lock(run->started_mutex);
      if (auto it = run->started.find(c.name); it != run->started.end()) started = it->second;
    }
    if (started) {
      record.set_string("reason", "collectionDeadline")
          .set_bool("started", true)
          .set_unsigned("queueMs", *started);
    } else {
      // The wait can end before the deadline with jobs still queued when no worker could be
      // started, and that is reported as "workerLimit".
      record.set_bool("started", false)
          .set_unsigned("queueMs", whole_ms(run->start, now))
          .set_string("reason", now >= run->deadline ? "queueDeadline" : "workerLimit");
    }
    results.emplace_back(c.name, record.take());
  }

  ExportInput input;
  for (auto& [name, record] : results) add_collector_result(input, name, std::move(record));
  add_collector_result(input, "launcher", launcher_record(setup.logs_folder, *setup.clock));

  const auto since_epoch = setup.clock->system_now().time_since_epoch();
  // A system time before 1970 becomes 0 instead of wrapping to a huge unsigned number.
  input.generatedAtMs = since_epoch.count() > 0
                            ? static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<milliseconds>(since_epoch).count())
                            : 0;
  // Without a log folder these three sources get no record at all, not an "unavailable" one.
  if (setup.logs_folder) {
    const auto& folder = *setup.logs_folder;
    collect_log_source(input, kClientSource, read_log_dir(folder, input.generatedAtMs));
    collect_log_source(input, kStartupSource,
                       read_log_dir(folder / "runtime", input.generatedAtMs));
    collect_log_source(input, kIncidentsSource,
                       read_log_dir(folder / "runtime" / "incidents", input.generatedAtMs));
  }
  set_collection_record(input, kHelperSource,
                        JsonObject()
                            .set_string("status", kStatusUnavailable)
                            .set_string("reason", "helper_not_collected")
                            .take());
  return input;
}

}  // namespace ovrim::diagnostics
