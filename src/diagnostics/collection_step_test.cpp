/*
 * Runs the collection step with substitute collectors and a clock that moves when the test says
 * so, then compares the resulting records and members as compact JSON. A gate holds collectors in
 * place to show what happens at the deadline and when an earlier run still occupies both workers.
 * Because the worker counter belongs to the process, these tests wait for it to reach zero before
 * they start and before their clock and gate go out of scope. The second half writes launcher
 * failure files with chosen contents and ages and checks which are accepted.
 */
#include "diagnostics/collection_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "diagnostics/bounded_file.hpp"
#include "diagnostics/json_forms.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::collection_step_test {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;

// Tests replace collectors by index, so the order matters: 1 is routes, 2 is dns and 3 is proxy.
const char* const kNames[] = {"interfaces",        "routes",        "dns",     "proxy",
                              "networkExtensions", "environment",   "service", "os-incidents",
                              "modules",           "service-events"};

// Gives JSON text, so a string value comes back with its quotes; the expected values are written
// the same way.
std::string field(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr ? compact_json(*found) : "<absent>";
}

std::string record_of(const ExportInput& input, std::string_view name) {
  const json::Value* r = collection_record(input, name);
  return r != nullptr ? compact_json(*r) : "<absent>";
}

// Points into the input's entries and is valid while that list is unchanged.
const ExportEntry* entry_of(const ExportInput& input, std::string_view name) {
  for (const auto& e : input.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// A gate collectors wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Raised before blocking, so a value of 2 means both workers are inside a collector. It is
  // atomic because the test reads it without the mutex.
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // Changed under the mutex, so a waiter cannot check the flag, miss the notification and then
      // sleep for good.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls for at least 15 seconds (3000 times 5 ms) before failing. The assertion leaves just this
// helper, so the calling test carries on after a failure.
void wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(condition());
}

// Every worker of earlier runs has ended (tests share the process-wide worker counter).
void drain_workers() {
  wait_until([] { return running_collection_workers() == 0; });
}

json::Value data_result(json::Value data) {
  return JsonObject().set_string("status", "collected").set("data", std::move(data)).take();
}

std::vector<NamedCollector> quick_collectors() {
  std::vector<NamedCollector> out;
  for (const char* name : kNames) {
    // Captures the pointer by value; it refers to a string literal and stays valid on the worker
    // thread.
    out.push_back({name, [name] { return data_result(json_string(name)); }});
  }
  return out;
}

TEST(CollectionStep, StoresEveryResultAndTheFixedRecords) {
  drain_workers();
  common::ManualClock clock;
  CollectionSetup setup;
  setup.clock = &clock;
  setup.collectors = quick_collectors();
  // The return type must be spelled out: a body that just throws would deduce void, which does not
  // fit the collector's function type.
  setup.collectors[1].run = []() -> json::Value { throw std::runtime_error("boom"); };
  setup.collectors[2].run = [] { return data_result(json::Value()); };
  setup.collectors[3].run = [] { return JsonObject().set_string("status", "timeout").take(); };
  const ExportInput input = collect_sources(setup);

  // The manual clock stands still in this test, so the queue time is 0.
  EXPECT_EQ(record_of(input, "interfaces"), R"({"queueMs":0,"started":true,"status":"collected"})");
  EXPECT_EQ(record_of(input, "routes"),
            R"({"queueMs":0,"reason":"collectorPanicked","started":true,"status":"unavailable"})");
  EXPECT_EQ(record_of(input, "dns"), R"({"queueMs":0,"started":true,"status":"collected"})");
  EXPECT_EQ(entry_of(input, "dns.json"), nullptr);  // data null: no member
  EXPECT_EQ(entry_of(input, "proxy.json"), nullptr);
  ASSERT_NE(entry_of(input, "interfaces.json"), nullptr);
  EXPECT_EQ(entry_of(input, "interfaces.json")->bytes, R"("interfaces")");
  EXPECT_EQ(record_of(input, "launcher"), R"({"status":"unavailable"})");  // no log folder
  EXPECT_EQ(record_of(input, "helper"),
            R"({"reason":"helper_not_collected","status":"unavailable"})");
  EXPECT_EQ(record_of(input, "client"), "<absent>");
  // Ten collectors plus the launcher and the helper; without a log folder the client, startup and
  // incidents sources add nothing.
  EXPECT_EQ(input.collection.as_object().size(), 12u);
  EXPECT_EQ(compact_json(input.state), "{}");
  // A worker reads the clock once more after its last result, so it must have ended before the
  // clock is destroyed.
  drain_workers();
}

TEST(CollectionStep, DataMembersUpToTheComponentBound) {
  drain_workers();
  common::ManualClock clock;
  CollectionSetup setup;
  setup.clock = &clock;
  setup.collectors = {
      // A string's pretty form is the text and two quotes.
      {"dns",
       [] { return data_result(json_string(std::string(kMaxCollectorMemberBytes - 2, 'a'))); }},
      {"proxy",
       [] { return data_result(json_string(std::string(kMaxCollectorMemberBytes - 1, 'a'))); }},
  };
  const ExportInput input = collect_sources(setup);
  ASSERT_NE(entry_of(input, "dns.json"), nullptr);
  EXPECT_EQ(entry_of(input, "dns.json")->bytes.size(), kMaxCollectorMemberBytes);
  EXPECT_EQ(entry_of(input, "proxy.json"), nullptr);
  // Dropping oversized data does not change the record; the missing member is the one trace of it.
  EXPECT_EQ(record_of(input, "proxy"), R"({"queueMs":0,"started":true,"status":"collected"})");
  drain_workers();
}

TEST(CollectionStep, TheDeadlineEndsTheWaitWhileCollectorsStillRun) {
  drain_workers();
  common::ManualClock clock;
  Gate gate;
  CollectionSetup setup;
  setup.clock = &clock;
  setup.collectors = quick_collectors();
  // The first two hang; both workers are then busy and the other eight stay queued.
  for (int i = 0; i < 2; ++i) {
    setup.collectors[i].run = [&gate] {
      gate.wait();
      return data_result(json_string("late"));
    };
  }
  // The step blocks until the deadline, so it runs on another thread while this one moves the
  // clock.
  auto step = std::async(std::launch::async, [&] { return collect_sources(setup); });
  // Moving the clock earlier could let a worker see the deadline before taking a job, and the
  // first two would then be reported as not started.
  wait_until([&] { return gate.waiting.load() == 2; });
  // Equal to the default collection time; the deadline counts as passed when it is reached
  // exactly.
  clock.advance(30s);
  // Returns while both collectors are still blocked, which shows that the step does not join its
  // workers.
  const ExportInput input = step.get();
  gate.release();

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(record_of(input, kNames[i]),
              R"({"queueMs":0,"reason":"collectionDeadline","started":true,"status":"timeout"})");
  }
  for (int i = 2; i < 10; ++i) {
    // These waited in the queue for the full 30000 ms, whereas the two above were taken at 0 ms
    // and keep that value.
    EXPECT_EQ(record_of(input, kNames[i]),
              R"({"queueMs":30000,"reason":"queueDeadline","started":false,"status":"timeout"})");
  }
  EXPECT_TRUE(input.entries.empty());
  drain_workers();  // the late results were dropped and the workers ended
}

TEST(CollectionStep, BusyWorkersOfAnEarlierRunLeaveNoneForTheNext) {
  drain_workers();
  common::ManualClock first_clock;
  Gate gate;
  CollectionSetup first;
  first.clock = &first_clock;
  first.collectors = quick_collectors();
  for (int i = 0; i < 2; ++i) {
    first.collectors[i].run = [&gate] {
      gate.wait();
      return data_result(json::Value());
    };
  }
  auto earlier = std::async(std::launch::async, [&] { return collect_sources(first); });
  wait_until([&] { return gate.waiting.load() == 2; });
  first_clock.advance(30s);
  (void)earlier.get();
  // The first run has returned, yet its blocked workers still hold both slots.
  EXPECT_EQ(running_collection_workers(), 2u);

  common::ManualClock clock;
  CollectionSetup second;
  second.clock = &clock;
  second.collectors = quick_collectors();
  // Ends at once although this clock does not move: without workers there is nobody to wait for.
  // The deadline has not passed, hence "workerLimit" and a queue time of 0.
  const ExportInput input = collect_sources(second);
  // Opened after the second run is over; a slot freed earlier could be claimed by it and change
  // the records.
  gate.release();
  for (const char* name : kNames) {
    EXPECT_EQ(record_of(input, name),
              R"({"queueMs":0,"reason":"workerLimit","started":false,"status":"timeout"})");
  }
  drain_workers();
}

// The launcher's failure file, UTF-16 little-endian with a byte-order mark and CRLF lines.
std::string launcher_text(std::string_view message, std::string_view stage, std::string_view code) {
  // The three-byte UTF-8 mark is a placeholder at the front that the loop swaps for the UTF-16
  // one.
  std::string text = "\xEF\xBB\xBF" + std::string(message) +
                     "\r\n\r\nLaunch step: " + std::string(stage) + "\r\nWindows error: 0x" +
                     std::string(code);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // ASCII apart from the mark, which is U+FEFF.
    if (i == 0) {
      out += "\xFF\xFE";
      // Together with the loop's own step this skips the three bytes of the mark.
      i += 2;
      continue;
    }
    // An ASCII character becomes itself and a zero byte, so "m" is 6D 00. The arguments must
    // therefore be plain ASCII.
    out.push_back(text[i]);
    out.push_back('\0');
  }
  return out;
}

// The failure file lies beside the log folder, not in it, because launcher_record looks in the
// parent of the folder it is given.
struct Launcher : ::testing::Test {
  platform::testing::TempFolder folder;
  std::filesystem::path logs = folder.path() / "OvrimVPN" / "logs";
  std::filesystem::path file = folder.path() / "OvrimVPN" / "launcher-error.txt";
  common::ManualClock clock;

  void SetUp() override { std::filesystem::create_directories(logs); }

  // Writes the file and sets the clock `age_ms` after its last write.
  void write(const std::string& bytes, std::int64_t age_ms = 60000) {
    std::ofstream(file, std::ios::binary) << bytes;
    // The write time is read back from the file and the clock is placed relative to it, so a test
    // picks an age without touching file times. The limit of 4096 leaves room for the test file
    // that is one byte over 2048.
    const auto opened = open_bounded_regular_file(file, 4096);
    const auto written = *std::get<BoundedFile>(opened).last_write_unix_ms;
    clock.set_system(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(written + age_ms)));
  }
  std::string record() { return compact_json(launcher_record(logs, clock)); }
};

TEST_F(Launcher, AcceptedRecord) {
  // An age of 90500 ms is reported as 90 whole seconds, and the hex code 8007000e as 2147942414.
  write(launcher_text("The app could not start.", "create UI", "8007000e"), 90500);
  EXPECT_EQ(
      record(),
      R"({"data":{"ageSeconds":90,"osCode":2147942414,"stage":"create UI"},"status":"available"})");
  ExportInput input;
  add_collector_result(input, "launcher", launcher_record(logs, clock));
  // The stage, code and age have moved to launcher.json, which leaves the status alone in the
  // record.
  EXPECT_EQ(record_of(input, "launcher"), R"({"status":"available"})");
  ASSERT_EQ(input.entries.size(), 1u);
  EXPECT_EQ(input.entries[0].name, "launcher.json");
}

TEST_F(Launcher, RejectedRecords) {
  struct Case {
    std::string bytes;
    std::string status;
  };
  const std::string good = launcher_text("m", "locate app", "00000001");
  // Fills the message up to exactly 2048 bytes, or 1024 units. The short text has 55 units after
  // the mark, so 1024 - 55 - 1 = 968 letters are added.
  std::string padded_2048 = launcher_text(
      std::string(2048 / 2 - (good.size() - 2) / 2 - 1, 'x') + "m", "locate app", "00000001");
  // Apart from size and odd length, the bad cases are a code with seven or nine digits, a digit
  // that is not hex, and a stage with other case or an extra letter.
  const Case cases[] = {
      {good, R"("available")"},
      {padded_2048, R"("available")"},
      {padded_2048 + "x", R"("unavailable")"},  // 2049 bytes
      {good + "x", R"("unavailable")"},         // odd length
      {launcher_text("m", "locate app", "0000001"), R"("unavailable")"},
      {launcher_text("m", "locate app", "000000001"), R"("unavailable")"},
      {launcher_text("m", "locate app", "0000000g"), R"("unavailable")"},
      {launcher_text("m", "Locate app", "00000001"), R"("unavailable")"},
      {launcher_text("m", "locate apps", "00000001"), R"("unavailable")"},
  };
  ASSERT_EQ(padded_2048.size(), 2048u);
  for (const auto& c : cases) {
    // Uses the default age of one minute, so the content alone decides the status.
    write(c.bytes);
    EXPECT_EQ(field(launcher_record(logs, clock), "status"), c.status) << c.bytes.size();
  }
}

TEST_F(Launcher, AgeAndPresence) {
  const std::string good = launcher_text("m", "app path", "00000547");
  // 604800999 ms rounds down to 604800 s, exactly the greatest age accepted; one millisecond more
  // makes 604801 s.
  write(good, 604800999);
  EXPECT_EQ(field(launcher_record(logs, clock), "status"), R"("available")");
  write(good, 604801000);
  EXPECT_EQ(record(), R"({"status":"expired"})");
  write(good, -1000);  // written in the future
  EXPECT_EQ(record(), R"({"status":"expired"})");
  std::filesystem::remove(file);
  EXPECT_EQ(record(), R"({"status":"notFound"})");
  // No log folder gives "unavailable", whereas a missing file in a known folder gives "notFound".
  EXPECT_EQ(compact_json(launcher_record(std::nullopt, clock)), R"({"status":"unavailable"})");
}

}  // namespace
}  // namespace ovrim::diagnostics::collection_step_test
