/*
 * Checks the run writer from the outside: each fixture test scripts arrivals on a manual clock,
 * runs the writer to the end of the script, then reads back the files it left in a temporary
 * folder. Time moves only when the source is asked for a record, so timestamps, heartbeats and
 * intervals come out as exact numbers. Most expectations count the processStarted record that
 * start() queues ahead of the script. The rotation bounds are also tested directly, without a
 * writer.
 */
#include "diagnostics/run_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/uuid.hpp"
#include "diagnostics/journal_names.hpp"
#include "diagnostics/run_journal_test_support.hpp"
#include "platform/process_info.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::run_writer_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Each test gets a new folder, clock, shared state and source. The order of the members matters:
// runtime_ is built from folder_, and source_ keeps a reference to clock_, so both must come after
// what they use.
class RunWriterTest : public ::testing::Test {
 protected:
  RunWriterTest()
      : runtime_(folder_.path() / "OvrimVPN" / "logs" / "runtime"),
        clock_(kMonotonicStart, kWallStart),
        shared_(kMonotonicStart),
        source_(clock_) {}

  RunWriterOptions options() {
    RunWriterOptions out;
    out.runtime_folder = runtime_;
    out.clock = &clock_;
    // Fixed readings let tests compare whole lines and exact values instead of the real figures of
    // the test process.
    out.read_resources = [] { return platform::ProcessResources{1024, 2048, 7}; };
    return out;
  }

  // Starts a writer and runs it over the script; returns its run identifier.
  common::Uuid run_script() {
    RunWriter writer(options(), shared_, signal_);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function has a result.
    EXPECT_TRUE(writer.start());
    writer.run(source_);
    return writer.run_id();
  }

  // Sorted by sequence number, not by file name, so tests may index the result in the order the
  // writer took the records.
  std::vector<common::json::Value> records() const { return run_records(runtime_); }
  std::vector<std::string> incident_files() const {
    return names_with_prefix(incidents_dir(runtime_), "incident-");
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(text_at(r, "event"));
    return out;
  }

  platform::testing::TempFolder folder_;
  fs::path runtime_;
  common::ManualClock clock_;
  RunShared shared_;
  StartupSignal signal_;
  ScriptedSource source_;
};

// Compares the whole line byte for byte, which also fixes the order of the keys, the absence of
// spaces and the closing newline. A new field in enrich() that survives normalisation changes this
// text.
TEST_F(RunWriterTest, FirstRunWritesTheStartRecordAndSignals) {
  const common::Uuid run = run_script();
  const std::string name = concat("run-1700000000000-", common::format_uuid(run), ".jsonl");
  EXPECT_EQ(names_with_prefix(runtime_, "run-"), std::vector<std::string>{name});
  EXPECT_EQ(read_all(runtime_ / name),
            R"({"component":"shell","droppedRecords":0,"elapsedMs":0,"event":"processStarted",)"
            R"("handleCount":7,"peakRssBytes":2048,"processID":)" +
                std::to_string(platform::current_process_id()) + R"(,"rssBytes":1024,"runID":")" +
                common::format_uuid(run) +
                R"(","schemaVersion":2,"sequence":1,"stage":"earlyEntry",)"
                R"("timestampMs":1700000000000,"version":"0.4.5"})"
                "\n");
  // No waiting is needed: the writer ran on this thread, so the signal was given before
  // run_script() returned.
  EXPECT_TRUE(signal_.wait_for(0ms));
  EXPECT_TRUE(incident_files().empty());
}

// Each case leaves two files of an earlier run and varies only the later one. A report is expected
// just when the last non-blank line of that file is complete, carries a run identifier and is not
// processStopped; a line cut short gives none.
TEST_F(RunWriterTest, PreviousRunIsJudgedByItsNewestFilesLastLine) {
  const std::string old_run = "0123abcd-4567-89ab-cdef-0123456789ab";
  const std::string heartbeat =
      R"({"event":"heartbeat","runID":")" + old_run + R"(","schemaVersion":2,"timestampMs":1})";
  const std::string stopped = R"({"event":"processStopped","runID":")" + old_run +
                              R"(","schemaVersion":2,"timestampMs":2})";
  struct Case {
    const char* what;
    std::string newest_file_text;
    bool reported;
  } cases[] = {
      {"killed after a heartbeat", heartbeat + "\n", true},
      {"killed, blank lines after", heartbeat + "\n\n  \n", true},
      {"clean end", heartbeat + "\n" + stopped + "\n", false},
      {"last line cut mid-write", heartbeat + "\n" + stopped.substr(0, 30), false},
      {"no run identifier",
       R"({"event":"heartbeat"})"
       "\n",
       false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    platform::testing::TempFolder folder;
    const fs::path runtime = folder.path() / "runtime";
    fs::create_directories(runtime);
    // An older, unclean file of the same run must not matter: only the newest name counts.
    std::ofstream(runtime / ("run-1699999990000-" + old_run + ".jsonl")) << heartbeat << "\n";
    // The later time makes this the newest file, and the second identifier gives it the form of a
    // rotated file's name.
    std::ofstream(runtime / ("run-1699999999000-" + old_run + "-" + old_run + ".jsonl"))
        << c.newest_file_text;
    // The manual clock starts at 1700000000000, later than both files above, so this run's name
    // can be worked out below from that time and its identifier.
    ScriptedRun run(runtime);
    ASSERT_TRUE(run.run()) << c.what;

    const auto written =
        lines_of(read_all(runtime / run_file_name(1700000000000, run.writer->run_id())));
    const auto incidents = names_with_prefix(incidents_dir(runtime), "incident-");
    if (!c.reported) {
      EXPECT_EQ(written.size(), 1u) << c.what;
      EXPECT_TRUE(incidents.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(written.size(), 2u) << c.what;
    auto second = common::json::parse(written[1]);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(text_at(*second, "event"), "previousRunIncomplete");
    EXPECT_EQ(text_at(*second, "stage"), "priorRunWithoutCleanMarker");
    EXPECT_EQ(text_at(*second, "session"), old_run);
    EXPECT_EQ(number_at(*second, "sequence"), 2);
    // previousRunIncomplete is itself a trigger, and at that moment the ring holds just the two
    // lines written so far, so the incident file equals the run file.
    ASSERT_EQ(incidents.size(), 1u) << c.what;
    // The 23 characters are "incident-" (9), the 13-digit time and a hyphen; what follows is
    // random.
    EXPECT_EQ(incidents[0].substr(0, 23), "incident-1700000000000-");
    EXPECT_EQ(read_all(incidents_dir(runtime) / incidents[0]),
              written[0] + "\n" + written[1] + "\n");
  }
}

// Pauses of 59 s stay just under the limit, and each arrival starts a new wait, so they give no
// heartbeat. The 61 s before closing give one after 60 s, at 59 + 59 + 60 = 178 s, and the
// remaining 1 s ends the run.
TEST_F(RunWriterTest, SixtySecondsOfQuietGiveAHeartbeatWithResourceReadings) {
  source_.add_event("uiEvent", "uiReady", 59s);
  source_.add_event("uiEvent", "uiReady", 59s);
  source_.close_after(61s);
  run_script();
  const auto written = records();
  ASSERT_EQ(events(),
            (std::vector<std::string>{"processStarted", "uiEvent", "uiEvent", "heartbeat"}));
  const auto& heartbeat = written[3];
  EXPECT_EQ(number_at(heartbeat, "timestampMs"), 1700000000000 + 178000);
  EXPECT_EQ(number_at(heartbeat, "elapsedMs"), 178000);
  EXPECT_EQ(number_at(heartbeat, "rssBytes"), 1024);
  EXPECT_EQ(number_at(heartbeat, "peakRssBytes"), 2048);
  EXPECT_EQ(number_at(heartbeat, "handleCount"), 7);
  EXPECT_EQ(number_at(written[1], "rssBytes"), std::nullopt);  // only start and heartbeat
}

TEST_F(RunWriterTest, WallClockJumpsAreReportedAfterTheRecordThatSawThem) {
  struct Case {
    const char* what;
    std::chrono::milliseconds jump;
    std::optional<std::int64_t> reported;
  } cases[] = {
      {"set back an hour", -1h, -3'600'000}, {"exactly 5000 ms ahead", 5000ms, std::nullopt},
      {"5001 ms ahead", 5001ms, 5001},       {"exactly 5000 ms back", -5000ms, std::nullopt},
      {"5001 ms back", -5001ms, -5001},
  };
  for (const auto& c : cases) {
    platform::testing::TempFolder folder;
    ScriptedRun run(folder.path() / "runtime");
    RuntimeEvent after_jump;
    after_jump.event = "uiEvent";
    // The callback runs after the clock has advanced by the 1 s pause but before the writer reads
    // it. The difference between the two clocks' steps is therefore exactly the jump.
    run.source.add(1s, std::move(after_jump),
                   [&] { run.clock.set_system(run.clock.system_now() + c.jump); });
    // Scripted behind the jump to show that the queued clockChanged record is written before the
    // source is asked again.
    run.source.add_event("uiEvent", "uiReady", 1s);
    ASSERT_TRUE(run.run());
    std::vector<std::string> seen;
    std::optional<std::int64_t> value;
    for (const auto& r : run_records(run.options.runtime_folder)) {
      seen.push_back(text_at(r, "event"));
      if (text_at(r, "event") == "clockChanged") value = number_at(r, "value");
    }
    if (c.reported) {
      EXPECT_EQ(seen,
                (std::vector<std::string>{"processStarted", "uiEvent", "clockChanged", "uiEvent"}))
          << c.what;
      EXPECT_EQ(value, c.reported) << c.what;
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"processStarted", "uiEvent", "uiEvent"})) << c.what;
    }
  }
}

TEST_F(RunWriterTest, SequenceCountsRejectedRecordsAndWindowAgesAreReported) {
  // Stamps are stored as milliseconds plus 1. The uiReady record arrives at 2 + 3 = 5 s, so the
  // main window's age is 5000 - 1000 = 4000. The welcome stamp lies ahead of that and gives 0, and
  // the settings stamp stays 0, so its key is absent.
  shared_.window_stamps[static_cast<std::size_t>(UiWindow::kMain)] = 1001;     // signalled at 1000
  shared_.window_stamps[static_cast<std::size_t>(UiWindow::kWelcome)] = 9001;  // in the future
  // Rejected by normalisation, yet it uses up sequence 2; the record after it is therefore number
  // 3.
  source_.add_event("notAnEvent", std::nullopt, 2s);
  source_.add_event("uiEvent", "uiReady", 3s);
  run_script();
  const auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(number_at(written[1], "sequence"), 3);
  EXPECT_EQ(number_at(written[1], "elapsedMs"), 5000);
  EXPECT_EQ(number_at(written[1], "mainResponseAgeMs"), 4000);
  EXPECT_EQ(number_at(written[1], "welcomeResponseAgeMs"), 0);
  EXPECT_EQ(number_at(written[1], "settingsResponseAgeMs"), std::nullopt);
}

// Uses the real channel instead of the script. It is filled before the writer starts, so exactly
// three sends fail, and it is closed first so that run() ends once the queue is empty.
TEST_F(RunWriterTest, AFullChannelIsReportedByTheNextRecord) {
  RunChannel channel;
  for (std::size_t i = 0; i < RunChannel::kCapacity + 3; ++i) {
    RuntimeEvent record;
    record.timestampMs = wall_ms(clock_);
    record.event = "uiEvent";
    record.value = static_cast<std::int64_t>(i);
    if (!channel.try_send(std::move(record))) shared_.dropped.fetch_add(1);
  }
  EXPECT_EQ(shared_.dropped.load(), 3u);
  channel.close();
  RunWriter writer(options(), shared_, signal_);
  ASSERT_TRUE(writer.start());
  writer.run(channel);
  const auto written = records();
  ASSERT_EQ(written.size(), 1 + RunChannel::kCapacity);
  // The start record is enriched first and takes the whole count, leaving 0 for the next.
  EXPECT_EQ(number_at(written[0], "droppedRecords"), 3);
  EXPECT_EQ(number_at(written[1], "droppedRecords"), 0);
  // The last value is 255, so a full channel refuses new records and keeps the ones already
  // queued.
  EXPECT_EQ(number_at(written.back(), "value"), 255);
}

TEST_F(RunWriterTest, ARejectedRecordPassesTheDropCountOn) {
  RuntimeEvent rejected;
  rejected.event = "notAnEvent";
  // Set as the record arrives, after the start record has taken its own count of 0. The rejected
  // record takes the 4 and gives it back, and the next one reports it without adding the
  // rejection.
  source_.add(1s, std::move(rejected), [&] { shared_.dropped = 4; });  // lost just before it
  source_.add_event("uiEvent", "uiReady", 1s);
  run_script();
  const auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(number_at(written[1], "droppedRecords"), 4);
  EXPECT_EQ(shared_.dropped.load(), 0u);
}

TEST_F(RunWriterTest, FlushCommandsAreAcknowledgedAndWriteNothing) {
  RuntimeEvent flush;
  flush.event = "flush";
  flush.value = 7;
  source_.add(0ms, std::move(flush));
  // 99 is neither the expected 7 nor the initial count, so the check below also shows that the
  // callback ran.
  std::uint64_t seen_after_first = 99;
  RuntimeEvent next;
  next.event = "uiEvent";
  source_.add(0ms, std::move(next), [&] { seen_after_first = shared_.flush_acknowledged.load(); });
  RuntimeEvent negative;
  negative.event = "flush";
  negative.value = -3;
  // A negative value is acknowledged as 0, which replaces the 7 stored earlier.
  source_.add(0ms, std::move(negative));
  run_script();
  EXPECT_EQ(seen_after_first, 7u);
  EXPECT_EQ(shared_.flush_acknowledged.load(), 0u);
  const auto written = records();
  EXPECT_EQ(events(), (std::vector<std::string>{"processStarted", "uiEvent"}));
  EXPECT_EQ(number_at(written.back(), "sequence"), 2);  // flushes take no sequence number
}

// The age rows use an empty file and a short line, so size cannot be the cause. Both limits are
// inclusive: a file may reach exactly the maximum size or age and is left only beyond it.
TEST(RunFileRotationTest, SizeAgeAndClockBounds) {
  struct Case {
    std::uint64_t file_bytes, line_bytes, now, begun;
    bool rotate;
  } cases[] = {
      {1'048'000, 576, 100, 100, false},   // exactly 1 MiB afterwards
      {1'048'000, 577, 100, 100, true},    // one byte more
      {0, 100, 86'399'999 + 5, 5, false},  // 24 h less 1 ms old
      {0, 100, 86'400'000 + 5, 5, true},   // older
      {0, 100, 4, 5, true},                // the wall clock went back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_file_needs_rotation(c.file_bytes, c.line_bytes, c.now, c.begun), c.rotate)
        << c.file_bytes << "+" << c.line_bytes << " at " << c.now;
  }
}

TEST_F(RunWriterTest, RotationStartsNamedFilesAndKeepsEveryFileWithinTheBound) {
  // Lines of about 300 bytes: 1 MiB fills within a few thousand records.
  for (int i = 0; i < 6000; ++i) {
    RuntimeEvent record;
    record.event = "uiEvent";
    record.asset = "index-" + std::string(70, 'a') + ".js";
    // With no pause between them the fillers share one wall time, so only size can cause the first
    // rotation.
    source_.add(0ms, std::move(record));
  }
  // The wall clock then jumps a day ahead: the next record goes to a file of its own.
  RuntimeEvent late;
  late.event = "uiEvent";
  // A jump of 24 h is 86,400,000 ms, one more than the age limit, so this record must open a new
  // file. It is also a clock jump, so a clockChanged record follows it into that file.
  source_.add(0ms, std::move(late), [&] { clock_.set_system(clock_.system_now() + 24h); });
  const common::Uuid run = run_script();

  const auto files = names_with_prefix(runtime_, "run-");
  ASSERT_EQ(files.size(), 3u);
  const std::string first = run_file_name(1700000000000, run);
  // The closing hyphen tells a rotated file from the first one, whose name goes on with ".jsonl"
  // after the identifier.
  const std::string rotated_prefix = concat("run-1700000000000-", common::format_uuid(run), "-");
  const std::string day_later_prefix = concat("run-1700086400000-", common::format_uuid(run), "-");
  EXPECT_NE(std::find(files.begin(), files.end(), first), files.end());
  std::string rotated;
  std::string day_later;
  for (const auto& name : files) {
    EXPECT_TRUE(is_journal_file_name(name)) << name;
    if (name.starts_with(rotated_prefix)) rotated = name;
    if (name.starts_with(day_later_prefix)) day_later = name;
    EXPECT_LE(fs::file_size(runtime_ / name), kMaxRunFileBytes) << name;
  }
  ASSERT_FALSE(rotated.empty());
  ASSERT_FALSE(day_later.empty());
  const auto first_size = fs::file_size(runtime_ / first);
  const auto first_lines = lines_of(read_all(runtime_ / rotated));
  // Despite the name, these are the lines of the second file; its first line is the one that did
  // not fit. lines_of() strips newlines, so the check below adds 1 for it.
  ASSERT_FALSE(first_lines.empty());
  // The first file was left only because the next line would not have fit.
  EXPECT_GT(first_size + first_lines[0].size() + 1, kMaxRunFileBytes);
  EXPECT_EQ(events().size(), 6003u);  // start, 6000 fillers, the late record, clockChanged
  EXPECT_EQ(lines_of(read_all(runtime_ / day_later)).size(), 2u);
}

RuntimeEvent event_with(std::string event, std::optional<std::string> stage,
                        std::optional<std::string> action, std::optional<std::string> outcome,
                        std::optional<std::string> code = std::nullopt) {
  RuntimeEvent out;
  out.event = std::move(event);
  out.stage = std::move(stage);
  out.action = std::move(action);
  out.outcome = std::move(outcome);
  out.code = std::move(code);
  return out;
}

// Repeated calls give records with the same incident key, which is what the test below needs to
// tell a repeated key from the time limit.
RuntimeEvent failed_ipc() { return event_with("ipcFinished", std::nullopt, "connect", "failed"); }

// The arrivals fall at 1, 11, 21, 31, 61 and 131 s, the last three steps sharing 131 s. The
// failure at 61 s comes exactly 60 s after the first incident, and the limit holds back only
// shorter gaps, so it passes.
TEST_F(RunWriterTest, IncidentsAreKeyedAndRateLimited) {
  source_.add(1s, failed_ipc());   // an incident
  source_.add(10s, failed_ipc());  // the same key: none
  source_.add(10s, event_with("stateChanged", std::nullopt, std::nullopt, std::nullopt, "none"));
  source_.add(10s, failed_ipc());  // key forgotten, but within 60 s: none
  source_.add(30s, failed_ipc());  // 61 s after the first: an incident
  source_.add(70s, failed_ipc());  // the same key again: none
  source_.add(0s, event_with("ipcFinished", std::nullopt, "connect", "successful"));  // no trigger
  source_.add(0s, event_with("uiEvent", "jsError", std::nullopt, std::nullopt));      // a new key
  run_script();
  const auto files = incident_files();
  ASSERT_EQ(files.size(), 3u);
  // Each incident file ends with its trigger and holds every line written before it.
  const auto incidents = incidents_dir(runtime_);
  const auto second = lines_of(read_all(incidents / files[1]));
  // Six lines: the start record, three failures, the stateChanged record and the trigger. Failures
  // that made no incident of their own are still in the ring.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_NE(second.back().find(R"("event":"ipcFinished")"), std::string::npos);
  EXPECT_NE(second.back().find(R"("sequence":6)"), std::string::npos);
  EXPECT_EQ(files[1].substr(0, 23), "incident-1700000061000-");
  const auto third = lines_of(read_all(incidents / files[2]));
  EXPECT_NE(third.back().find(R"("stage":"jsError")"), std::string::npos);
}

// A missing code counts as trouble just as "busy" does, but the two give different keys. With 61 s
// between them neither the key nor the interval holds the second back, while uiReady is no
// trigger.
TEST_F(RunWriterTest, StateChangedWithoutCodeNoneIsAnIncident) {
  source_.add(0s, event_with("stateChanged", std::nullopt, std::nullopt, std::nullopt));
  source_.add(61s, event_with("stateChanged", std::nullopt, std::nullopt, std::nullopt, "busy"));
  source_.add(61s, event_with("uiEvent", "uiReady", std::nullopt, std::nullopt));
  run_script();
  EXPECT_EQ(incident_files().size(), 2u);
}

TEST_F(RunWriterTest, StateChangedCarriesThePhaseAndTheWishToBeConnected) {
  RuntimeEvent wish = event_with("stateChanged", std::nullopt, std::nullopt, std::nullopt, "none");
  wish.phase = "connected";
  wish.desiredConnected = std::optional<bool>(true);
  RuntimeEvent unstated =
      event_with("stateChanged", std::nullopt, std::nullopt, std::nullopt, "none");
  unstated.phase = "unknown";
  // Assigning an empty optional<bool> fills the outer optional with an empty inner one. Assigning
  // nullopt would instead mean that the event has no such field.
  unstated.desiredConnected = std::optional<bool>();
  source_.add(0s, std::move(wish));
  source_.add(0s, std::move(unstated));
  run_script();
  std::vector<std::string> seen;
  for (const auto& r : records()) {
    if (text_at(r, "event") != "stateChanged") continue;
    const auto* desired = r.find("desiredConnected");
    seen.push_back(text_at(r, "phase") + " " +
                   (desired == nullptr   ? "absent"
                    : desired->as_bool() ? "true"
                                         : "false"));
  }
  // The journal's line rules keep the wish only as a boolean: an unstated one is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"connected true", "unknown absent"}));
}

TEST_F(RunWriterTest, IncidentFilesHoldTheLast256LinesAndOnlyFiveRemain) {
  // Together with the start record these give 301 lines, more than the ring's 256, so even the
  // first incident file is full.
  for (int i = 0; i < 300; ++i)
    source_.add(0s, event_with("uiEvent", "uiReady", std::nullopt, std::nullopt));
  const char* stages[] = {"jsError", "uiContentTerminated", "unhandledRejection"};
  const char* actions[] = {"connect", "disconnect", "setup", "signIn"};
  // The stages tell the first three keys apart and the actions the last four. Triggers fall at 61,
  // 122, 183 s and so on up to 427 s, so the third one's file is stamped 1700000183000.
  for (int i = 0; i < 7; ++i) {
    // Seven different keys, each more than a minute after the one before.
    source_.add(61s, i < 3 ? event_with("uiEvent", stages[i], std::nullopt, std::nullopt)
                           : event_with("panic", "panic", actions[i - 3], std::nullopt));
  }
  run_script();
  const auto files = incident_files();
  ASSERT_EQ(files.size(), 5u);
  // The two oldest went: the remaining ones start with the third trigger's time.
  EXPECT_EQ(files[0].substr(0, 23), "incident-1700000183000-");
  for (const auto& name : files) {
    const auto lines = lines_of(read_all(incidents_dir(runtime_) / name));
    EXPECT_EQ(lines.size(), kIncidentRingLines) << name;
  }
}

}  // namespace
}  // namespace ovrim::diagnostics::run_writer_test
