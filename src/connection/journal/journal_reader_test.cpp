/*
 * Checks how journal lines are read back, first one line at a time and then as whole folders. The
 * line tests pass hand-built JSON to normalise_journal_line and compare the verdict, or the
 * record, with literal text. The folder tests write files into a temporary logs folder, call
 * read_journal_snapshot and compare the excerpt with records made by that same normaliser, so they
 * check selection, order and limits, not formatting. Time is the fixed kNowMs throughout, which
 * makes the window edges exact to the millisecond.
 */
#include "connection/journal/journal_reader.hpp"

#include <gtest/gtest.h>

#include "connection/journal/journal_files.hpp"
#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;
using Verdict = NormalisedLine::Verdict;

constexpr std::uint64_t kWindow = kDayMs;
// Far above kSmallExcerptBudget, so "tunnelDiagnostic" lines are kept unless a test passes a
// smaller budget.
constexpr std::size_t kBig = 2'097'152;

// A journal line as the writer makes it, with `record` as the record object's members.
std::string line_with(const std::string& record_members, std::uint64_t time = kNowMs - 1000,
                      const std::string& event = "stateChanged") {
  // The members come without a trailing comma. One is added only when there are some, because a
  // comma straight after the opening brace would not be valid JSON.
  return R"({"component":"service","elapsedMs":12,"processID":77,"record":{)" + record_members +
         (record_members.empty() ? "" : ",") + R"("event":")" + event +
         R"(","schemaVersion":1,"timestampMs":)" + std::to_string(time) +
         R"(},"sequence":3,"session":"11111111-2222-4333-8444-555555555555","version":"0.4.5"})";
}

std::string normalised(const std::string& line, std::size_t budget = kBig) {
  const auto n = normalise_journal_line(line, kNowMs, kWindow, budget);
  // The check is non-fatal because the ASSERT macros only work in functions that return void.
  // After a failure the test goes on with whatever record came back.
  EXPECT_EQ(n.verdict, Verdict::kKept) << line;
  return n.record;
}

// The input has two levels, and the output merges them into one object sorted by key. Ids change
// form on the way: upper-case hex becomes lower case and braces are removed. The keys probeId and
// traceId come out as probeID and traceID, while operationId keeps its spelling.
TEST(NormaliseJournalLine, RebuildsAFlatRecordFromAllowedFieldsInKeyOrder) {
  const std::string line = line_with(
      R"("action":"connect","attempt":2,"backend":"wireguard-nt","backendAttempt":1,)"
      R"("childProcessId":4000,"code":"dnsUnavailable","durationMs":15,"interfaceIndex":7,)"
      R"("interfaceMetric":25,"mtu":1420,"operationId":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)"
      R"("osCode":-5,"outcome":"timeout","phase":"connecting","prefixLength":32,)"
      R"("probeId":"00000000-0000-4000-8000-000000000002","routeMetric":5,"stage":"probeSend",)"
      R"("traceId":"{00000000-0000-4000-8000-000000000003}","value":-5)");
  EXPECT_EQ(
      normalised(line),
      R"({"action":"connect","attempt":2,"backend":"wireguard-nt","backendAttempt":1,)"
      R"("childProcessId":4000,"code":"dnsUnavailable","component":"service",)"
      R"("durationMs":15,"elapsedMs":12,"event":"stateChanged","interfaceIndex":7,)"
      R"("interfaceMetric":25,"mtu":1420,"operationId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("osCode":-5,"outcome":"timeout","phase":"connecting","prefixLength":32,)"
      R"("probeID":"00000000-0000-4000-8000-000000000002","processID":77,"routeMetric":5,)"
      R"("schemaVersion":1,"sequence":3,"session":"11111111-2222-4333-8444-555555555555",)"
      R"("stage":"probeSend","timestampMs":1709294399000,)"
      R"("traceID":"00000000-0000-4000-8000-000000000003","value":-5,"version":"0.4.5"})");
}

// A string outside its allowlist becomes "unknown", and case matters, so "WireGuard-NT" does not
// pass for "wireguard-nt". A value of the wrong type, a malformed id and an unlisted key are
// dropped. Integers must be written plainly, so even 1e3 is dropped, and must fit a signed 64-bit
// value: 9223372036854775807 stays and one more is dropped.
TEST(NormaliseJournalLine, FieldsThatFailTheirConditionAreLeftOutOrBecomeUnknown) {
  struct Case {
    std::string members;
    std::string expected_fragment;  // present in the output
    std::string absent_key;         // not present in the output
  };
  const Case cases[] = {
      {R"("backend":"WireGuard-NT","backendAttempt":1)", R"("backend":"unknown")", ""},
      {R"("action":"C:\\Users\\me","phase":"Connecting")", R"("action":"unknown")", ""},
      {R"("phase":"rolledBack")", R"("phase":"rolledBack")", ""},
      {R"("code":"file not found")", R"("code":"unknown")", ""},
      {R"("stage":"TunRoutes")", R"("stage":"unknown")", ""},
      {R"("outcome":"succeeded")", R"("outcome":"succeeded")", ""},
      {R"("path":"C:\\secret.txt","value":1)", R"("value":1)", R"("path")"},
      {R"("durationMs":null)", "", R"("durationMs")"},
      {R"("value":1.5)", "", R"("value")"},
      {R"("value":1e3)", "", R"("value")"},
      {R"("value":"5")", "", R"("value")"},
      {R"("value":9223372036854775807)", R"("value":9223372036854775807)", ""},
      {R"("value":9223372036854775808)", "", R"("value")"},
      {R"("value":-9223372036854775808)", R"("value":-9223372036854775808)", ""},
      {R"("traceId":"not-a-uuid")", "", R"("traceID")"},
      {R"("action":5)", "", R"("action")"},
  };
  for (const auto& c : cases) {
    const auto out = normalised(line_with(c.members));
    if (!c.expected_fragment.empty()) {
      EXPECT_NE(out.find(c.expected_fragment), std::string::npos) << c.members << " -> " << out;
    }
    // An empty string is found at position 0 of any text, so without this guard each case that
    // names no absent key would fail.
    if (!c.absent_key.empty()) {
      EXPECT_EQ(out.find(c.absent_key), std::string::npos) << c.members << " -> " << out;
    }
  }
}

// These fields sit beside the record object, and one that fails its condition is left out. That
// holds for the component too: it does not turn into "unknown" as a bad action or stage does. A
// version made of 40 digits is also left out, although a digit is a valid character there.
TEST(NormaliseJournalLine, OuterFieldsAreCheckedToo) {
  const std::string record = R"("record":{"event":"heartbeat","schemaVersion":1,"timestampMs":)" +
                             std::to_string(kNowMs) + "}";
  EXPECT_EQ(normalised("{" + record + R"(,"component":"helper","version":"10.2.3-1+2"})"),
            R"({"component":"helper","event":"heartbeat","schemaVersion":1,)"
            R"("timestampMs":1709294400000,"version":"10.2.3-1+2"})");
  EXPECT_EQ(normalised("{" + record +
                       R"(,"component":"unknown","version":"v1","processID":-1,"session":"x"})"),
            R"({"event":"heartbeat","schemaVersion":1,"timestampMs":1709294400000})");
  EXPECT_EQ(normalised("{" + record + R"(,"version":")" + std::string(40, '1') + R"("})"),
            R"({"event":"heartbeat","schemaVersion":1,"timestampMs":1709294400000})");
}

// The two verdicts must stay apart, because a rejected line marks a snapshot as truncated and a
// skipped one does not. The line with the duplicate key has time 1, far outside the window, and is
// still rejected, so the duplicate is noticed before the window can skip the line.
TEST(NormaliseJournalLine, RejectedAndSkippedLines) {
  struct Case {
    std::string line;
    Verdict verdict;
    std::size_t budget = kBig;
  };
  const std::string t = std::to_string(kNowMs);
  // Both ends of the window belong to it: kNowMs and kNowMs - kWindow are kept, while one
  // millisecond beyond either is skipped. The budget limit is inclusive as well, so
  // "tunnelDiagnostic" is skipped at 24'000 and kept at 24'001.
  const Case cases[] = {
      {"not json", Verdict::kRejected},
      {R"({"record":{"event":"heartbeat","schemaVersion":1,"timestampMs":1,"x":1,"x":2}})",
       Verdict::kRejected},
      {R"({"record":{"event":"heartbeat","schemaVersion":2,"timestampMs":)" + t + "}}",
       Verdict::kRejected},
      {R"({"record":{"event":"heartbeat","schemaVersion":"1","timestampMs":)" + t + "}}",
       Verdict::kRejected},
      {R"({"record":{"event":"heartbeat","schemaVersion":1,"timestampMs":-1}})",
       Verdict::kRejected},
      {R"({"record":{"event":"heartbeat","schemaVersion":1,"timestampMs":1.0}})",
       Verdict::kRejected},
      {R"({"record":{"event":"Heartbeat","schemaVersion":1,"timestampMs":)" + t + "}}",
       Verdict::kRejected},
      {R"({"event":"heartbeat","schemaVersion":1,"timestampMs":)" + t + "}", Verdict::kRejected},
      {line_with("", kNowMs - kWindow), Verdict::kKept},
      {line_with("", kNowMs - kWindow - 1), Verdict::kSkipped},
      {line_with("", kNowMs + 1), Verdict::kSkipped},
      {line_with("", kNowMs, "dnsDisabled"), Verdict::kKept},
      {line_with("", kNowMs, "tunnelDiagnostic"), Verdict::kSkipped, 24'000},
      {line_with("", kNowMs, "tunnelDiagnostic"), Verdict::kKept, 24'001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_journal_line(c.line, kNowMs, kWindow, c.budget).verdict, c.verdict)
        << c.line;
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty logs folder.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() : logs_(folder_.path() / "logs") { fs::create_directory(logs_); }

  // Writes a journal file named after its first record's time.
  void file(std::uint64_t name_time, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // The time in the name is passed apart from the times in the lines, so a test can put a recent
    // record into a file whose name is a week old.
    write_text(logs_ / journal_file_name(name_time, common::new_uuid_v4()), text);
  }
  static std::string event_line(std::int64_t value, std::uint64_t time = kNowMs - 1000,
                                const std::string& event = "stateChanged") {
    return line_with(R"("value":)" + std::to_string(value), time, event);
  }
  // The expected text comes from the normaliser, so the line given here must be one it keeps; for
  // a skipped line the record would not be a useful expectation.
  static std::string value_line(std::int64_t value, std::uint64_t time = kNowMs - 1000) {
    return normalise_journal_line(event_line(value, time), kNowMs, kWindow, kBig).record;
  }
  JournalSnapshot read(std::size_t budget = kBig, std::uint64_t window = kWindow) {
    return read_journal_snapshot(logs_, kNowMs, window, budget);
  }

  // Must stay ahead of logs_, which the constructor builds from its path; members are initialised
  // in the order of declaration.
  TempFolder folder_;
  fs::path logs_;
};

// An empty folder is still available, just without records. Only the missing one clears the flag,
// and neither counts as truncated.
TEST_F(SnapshotTest, EmptyAndMissingFolders) {
  EXPECT_EQ(read(), (JournalSnapshot{true, false, ""}));
  EXPECT_EQ(read_journal_snapshot(folder_.path() / "none", kNowMs, kWindow, kBig),
            (JournalSnapshot{false, false, ""}));
}

TEST_F(SnapshotTest, RecordsComeOldestFirstAcrossFiles) {
  file(kNowMs - 5000, {event_line(1, kNowMs - 5000), event_line(2, kNowMs - 4000)});
  file(kNowMs - 3000, {event_line(3, kNowMs - 3000)});
  EXPECT_EQ(read(),
            (JournalSnapshot{true, false,
                             value_line(1, kNowMs - 5000) + "\n" + value_line(2, kNowMs - 4000) +
                                 "\n" + value_line(3, kNowMs - 3000) + "\n"}));
}

TEST_F(SnapshotTest, ABadLineIsCountedButHidesNothingElse) {
  // The last line is 4096 bytes, one more than kReaderMaxLineBytes allows.
  file(kNowMs - 5000, {event_line(1), "{broken", "", event_line(2), std::string(4096, ' ')});
  const auto s = read();
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.jsonl, value_line(1) + "\n" + value_line(2) + "\n");
  // A line of 4095 bytes is still parsed (and here found valid once padded with spaces).
  std::string padded = event_line(3);
  padded += std::string(4095 - padded.size(), ' ');
  file(kNowMs - 4000, {padded});
  // The first file is still in the folder, so the excerpt holds other records too and only the
  // presence of record 3 is checked.
  EXPECT_NE(read().jsonl.find(value_line(3)), std::string::npos);
}

TEST_F(SnapshotTest, TheWindowLeavesRecordsOutSilently) {
  // The file's name is one day and 10 ms old. That puts record 1 outside the one-day window but
  // does not rule out the file, so record 2 from the same file is still found.
  file(kNowMs - kWindow - 10, {event_line(1, kNowMs - kWindow - 10), event_line(2)});
  EXPECT_EQ(read(), (JournalSnapshot{true, false, value_line(2) + "\n"}));
}

TEST_F(SnapshotTest, TheBudgetKeepsTheNewestRecords) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 10; ++i) lines.push_back(event_line(i));
  file(kNowMs - 5000, lines);
  std::size_t all = 0;
  // Sizes are added up one by one because record 10 has one more digit than the others; the extra
  // 1 is the line feed, which counts towards the budget.
  for (int i = 1; i <= 10; ++i) all += value_line(i).size() + 1;
  const auto exact = read(all);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.jsonl.size(), all);
  EXPECT_TRUE(read(all - 1).truncated);
  const std::size_t newest_three =
      value_line(8).size() + value_line(9).size() + value_line(10).size() + 3;
  // The 5 spare bytes cannot hold record 7, and no partial record is written to fill them.
  const auto cut = read(newest_three + 5);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.jsonl, value_line(8) + "\n" + value_line(9) + "\n" + value_line(10) + "\n");
}

TEST_F(SnapshotTest, TunnelDiagnosticsOnlyInLargeExcerpts) {
  file(kNowMs - 5000, {event_line(1), event_line(2, kNowMs - 1000, "tunnelDiagnostic")});
  EXPECT_EQ(read(24'000).jsonl, value_line(1) + "\n");
  EXPECT_EQ(lines_of(read(24'001).jsonl).size(), 2u);
}

TEST_F(SnapshotTest, FilesOutsideSevenDaysAreSkippedAndOversizedOnesTruncate) {
  // Both of these files hold records from one second ago, well inside the window, so it is the
  // name alone that excludes them.
  file(kNowMs - 7 * kDayMs, {event_line(1)});  // name time a week old: passed over
  file(kNowMs + 1, {event_line(2)});           // name time in the future: passed over
  file(kNowMs - 5000, {event_line(3)});
  EXPECT_EQ(read(), (JournalSnapshot{true, false, value_line(3) + "\n"}));
  const auto big = journal_file_name(kNowMs - 6000, common::new_uuid_v4());
  // The line feeds alone use up the 1'048'576 bytes a file may have, so the record in front takes
  // it over the limit. The whole file is then left out, including its valid record 4.
  write_text(logs_ / big, event_line(4) + "\n" + std::string(1048576, '\n'));
  const auto s = read();
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.jsonl, value_line(3) + "\n");
}

// File 0 is the oldest of the 65 and falls out, so the excerpt begins with record 1. Passing over
// a file for this reason does not set the truncated flag.
TEST_F(SnapshotTest, OnlyTheSixtyFourNewestFilesAreLookedAt) {
  for (int i = 0; i < 65; ++i) {
    const std::uint64_t t = kNowMs - 100'000 + static_cast<std::uint64_t>(i);
    file(t, {event_line(i, t)});
  }
  const auto s = read();
  EXPECT_FALSE(s.truncated);
  const auto lines = lines_of(s.jsonl);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.front(), value_line(1, kNowMs - 100'000 + 1));
}

}  // namespace
}  // namespace ovrim::connection::journal
