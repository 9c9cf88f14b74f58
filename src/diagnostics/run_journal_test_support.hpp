#pragma once
// Driving the run journal's writer on the test's own thread: records arrive after scripted pauses
// on a manual clock, so the writer's waits, heartbeats and clock checks run without real time.

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/run_channel.hpp"
#include "diagnostics/run_writer.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::diagnostics::testing {

// A start late enough that every clock reading is a 13-digit Unix time.
inline const common::Clock::SystemTime kWallStart{std::chrono::milliseconds(1'700'000'000'000)};
inline const common::Clock::MonotonicTime kMonotonicStart{std::chrono::hours(1000)};

inline std::uint64_t wall_ms(const common::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count());
}

class ScriptedSource final : public RecordSource {
 public:
  explicit ScriptedSource(common::ManualClock& clock) : clock_(clock) {}

  // A record that arrives `after` the previous step; `before` runs as it arrives (to move the
  // wall clock, for instance). Its time stamp is the wall clock at arrival unless given.
  void add(std::chrono::milliseconds after, RuntimeEvent record,
           std::function<void()> before = {}) {
    steps_.push_back(Step{after, std::move(record), std::move(before)});
  }
  void add_event(std::string event, std::optional<std::string> stage = std::nullopt,
                 std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    RuntimeEvent record;
    record.event = std::move(event);
    record.stage = std::move(stage);
    add(after, std::move(record));
  }
  // Nothing more for `quiet`, then the senders are gone.
  void close_after(std::chrono::milliseconds quiet) { close_after_ = quiet; }

  Received receive(RuntimeEvent& out, std::chrono::milliseconds limit) override {
    if (steps_.empty()) {
      if (close_after_ > limit) {
        clock_.advance(limit);
        close_after_ -= limit;
        return Received::kTimedOut;
      }
      clock_.advance(close_after_);
      close_after_ = std::chrono::milliseconds(0);
      return Received::kClosed;
    }
    Step& step = steps_.front();
    if (step.after > limit) {
      clock_.advance(limit);
      step.after -= limit;
      return Received::kTimedOut;
    }
    clock_.advance(step.after);
    if (step.before) step.before();
    out = std::move(step.record);
    if (out.timestampMs == 0) out.timestampMs = wall_ms(clock_);
    steps_.pop_front();
    return Received::kRecord;
  }

 private:
  struct Step {
    std::chrono::milliseconds after;
    RuntimeEvent record;
    std::function<void()> before;
  };
  common::ManualClock& clock_;
  std::deque<Step> steps_;
  std::chrono::milliseconds close_after_{0};
};

// Text joined by appending (GCC 12 warns falsely on "literal" + std::string&& at -O3).
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Options for a writer on the machine's clocks.
inline RunWriterOptions options_for(const std::filesystem::path& runtime) {
  RunWriterOptions options;
  options.runtime_folder = runtime;
  return options;
}

// One writer on a manual clock, fed by a scripted source and run on the test's thread.
struct ScriptedRun {
  explicit ScriptedRun(const std::filesystem::path& runtime)
      : clock(kMonotonicStart, kWallStart), shared(kMonotonicStart), source(clock) {
    options.runtime_folder = runtime;
    options.clock = &clock;
  }
  // Starts the writer; runs it over the script when it started.
  bool run() {
    writer.emplace(options, shared, signal);
    if (!writer->start()) return false;
    writer->run(source);
    return true;
  }

  common::ManualClock clock;
  RunShared shared;
  StartupSignal signal;
  RunWriterOptions options;
  ScriptedSource source;
  std::optional<RunWriter> writer;
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The names in a folder that start with `prefix`, sorted.
inline std::vector<std::string> names_with_prefix(const std::filesystem::path& folder,
                                                  std::string_view prefix) {
  std::vector<std::string> names;
  auto listed = platform::list_folder_names(folder);
  if (!listed.ok()) return names;
  for (auto& name : *listed) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::uint64_t sequence_of(const common::json::Value& record) {
  const auto* v = record.find("sequence");
  return v != nullptr && v->is_unsigned() ? v->as_unsigned() : 0;
}

// Every record of every run file of the folder, in the order written. (File names do not give
// that order: a file begun after the wall clock went back has an earlier time in its name.)
inline std::vector<common::json::Value> run_records(const std::filesystem::path& runtime) {
  std::vector<common::json::Value> records;
  for (const auto& name : names_with_prefix(runtime, "run-")) {
    for (const auto& line : lines_of(read_all(runtime / name))) {
      auto parsed = common::json::parse(line);
      if (parsed.ok()) records.push_back(std::move(*parsed));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return sequence_of(a) < sequence_of(b); });
  return records;
}

inline std::string text_at(const common::json::Value& record, std::string_view key) {
  const auto* v = record.find(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("-");
}

inline std::optional<std::int64_t> number_at(const common::json::Value& record,
                                             std::string_view key) {
  const auto* v = record.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_unsigned()) return static_cast<std::int64_t>(v->as_unsigned());
  if (v->type() == common::json::Type::Negative) return v->as_negative();
  return std::nullopt;
}

}  // namespace ovrim::diagnostics::testing
