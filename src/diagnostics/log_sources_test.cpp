/*
 * Checks the folder reader and the collection step by comparing compact JSON text. The reader
 * tests write real files into a temporary folder, read them back at a fixed export time and
 * compare the result with text rebuilt by the helpers. The input lines carry schema version 1 and
 * the expected lines version 2 with their keys in sorted order, so a match also shows that records
 * were rendered anew instead of copied. The longer collection test feeds one export input several
 * times, so its later expectations depend on what the earlier calls left there.
 */
#include "diagnostics/log_sources.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "diagnostics/journal_names.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/run_journal_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::log_sources_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Every age in these tests is counted back from this instant. The seven-day cutoff, for example,
// lies at 1'700'000'000'000 - 604'800'000 = 1'699'395'200'000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string line_at(std::uint64_t t) {
  return testing::concat(R"({"schemaVersion":1,"timestampMs":)", std::to_string(t),
                         R"(,"event":"heartbeat"})");
}
// Ends in a newline, unlike line_at, whose callers add their own. That lets expected texts be
// built by plain concatenation.
std::string out_at(std::uint64_t t) {
  return testing::concat(R"({"event":"heartbeat","schemaVersion":2,"timestampMs":)",
                         std::to_string(t), "}\n");
}

// The fresh UUID keeps two names apart even when they carry the same start time.
std::string host_file_name(std::uint64_t begun) {
  return testing::concat("vpnlog-", std::to_string(begun), "-",
                         common::format_uuid(common::new_uuid_v4()), ".jsonl");
}

// Binary mode keeps "\n" at one byte on every platform, which the exact sizes below rely on. The
// temporary stream is closed at the end of the statement, so the file is complete before a test
// reads it.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Text of exactly `size` bytes: records older than every window, then `last` as the final line.
std::string text_of_size(std::size_t size, const std::string& last) {
  const std::string old = line_at(1) + "\n";
  std::string text;
  // Room is left for one padded old record of between one and two lines' length.
  while (text.size() + 2 * old.size() + last.size() + 1 <= size) text += old;
  std::string pad_line = line_at(1);
  // The last 1 is the newline after `last`. For 1'048'576 bytes and a 67-byte `last`, the loop
  // stops at 1'048'432 bytes, which leaves 76 for the padded line. `size` must leave room for
  // `last` and at least one old line, or this unsigned subtraction wraps.
  const std::size_t missing = size - text.size() - last.size() - 1;
  // The spaces go in front of the closing brace, where JSON allows them, so the padded record
  // still parses. With 76 bytes missing and a 55-byte record, 76 - 1 - 55 = 20 spaces are added.
  pad_line.insert(pad_line.size() - 1, missing - 1 - pad_line.size(), ' ');
  return text + pad_line + "\n" + last + "\n";
}

// A clock whose monotonic reading moves on by `step` at every look.
class SteppingClock final : public common::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  // The first look reads zero, and with a step of 1000 ms the next ones read 1, 2 and 3 s. The
  // counter is mutable because the interface makes this method const.
  MonotonicTime monotonic_now() const override { return MonotonicTime(step_ * looks_++); }
  SystemTime system_now() const override { return SystemTime(); }

 private:
  std::chrono::milliseconds step_;
  mutable int looks_ = 0;
};

// A clock that stands still unless a test moves it: the time budget has a test of its own.
std::string folder_result(const fs::path& folder,
                          const common::Clock& clock = common::ManualClock()) {
  return compact_json(read_log_dir(folder, kNow, clock));
}

std::string expected_source(bool truncated, const std::string& jsonl) {
  return compact_json(JsonObject()
                          .set_bool("available", true)
                          .set_bool("truncated", truncated)
                          .set_string("jsonl", jsonl)
                          .take());
}

TEST(ReadLogDirTest, UnlistableAndEmptyFolders) {
  platform::testing::TempFolder folder;
  EXPECT_EQ(folder_result(folder.path() / "absent"), R"({"available":false})");
  EXPECT_EQ(folder_result(folder.path()), R"({"available":true,"jsonl":"","truncated":false})");
}

TEST(ReadLogDirTest, NewestSixtyFourFilesAreReadOldestFirst) {
  // 64 files just fit the limit; 65 are one too many, which drops a file and marks the result as
  // truncated.
  for (const int files : {64, 65}) {
    platform::testing::TempFolder folder;
    std::string expected;
    for (int i = 0; i < files; ++i) {
      const std::uint64_t t = kNow - 1000 + static_cast<std::uint64_t>(i);
      write_text(folder.path() / host_file_name(t), line_at(t) + "\n");
      // With 65 files this leaves out i = 0, the oldest one; with 64 it keeps them all.
      if (i >= files - 64) expected += out_at(t);
    }
    // Were this file counted, the 64-file round would already exceed the limit and report a
    // truncated result.
    write_text(folder.path() / "notes.txt", line_at(kNow) + "\n");  // not a journal name
    EXPECT_EQ(folder_result(folder.path()), expected_source(files > 64, expected)) << files;
  }
}

TEST(ReadLogDirTest, FilesOverOneMebibyteAreSkipped) {
  platform::testing::TempFolder folder;
  const std::uint64_t t = kNow - 5;
  // The only record young enough to be kept is the last line of a file of exactly the allowed
  // size, so finding it shows that the file was read to its end.
  write_text(folder.path() / host_file_name(kNow - 20),
             text_of_size(kMaxJournalFileBytes, line_at(t)));
  EXPECT_EQ(folder_result(folder.path()), expected_source(false, out_at(t)));
  // One byte more and the whole file is left out instead of being cut: its record at t + 1 is
  // missing, the other file still counts, and the result turns truncated.
  write_text(folder.path() / host_file_name(kNow - 10),
             text_of_size(kMaxJournalFileBytes + 1, line_at(t + 1)));
  EXPECT_EQ(folder_result(folder.path()), expected_source(true, out_at(t)));
}

TEST(ReadLogDirTest, TimeBudgetStopsTheFileLoopAfterTwoSeconds) {
  platform::testing::TempFolder folder;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t t = kNow - 100 + static_cast<std::uint64_t>(i);
    write_text(folder.path() / host_file_name(t), line_at(t) + "\n");
  }
  // Looks at 1 s and exactly 2 s go on; the look at 3 s stops before the third file.
  SteppingClock clock(std::chrono::milliseconds(1000));
  // The stamps run from kNow - 100 to kNow - 96 and the two newest survive. So files are visited
  // newest first, while the text is still put together oldest first.
  EXPECT_EQ(folder_result(folder.path(), clock),
            expected_source(true, out_at(kNow - 97) + out_at(kNow - 96)));
}

TEST(ReadLogDirTest, SevenDayWindowAndBadFilesMarkOrSkip) {
  platform::testing::TempFolder folder;
  // The first record is one millisecond too old and is dropped; the second lies exactly on the
  // cutoff and stays. Dropping by age does not mark the result as truncated.
  write_text(folder.path() / host_file_name(kNow - 30),
             line_at(kNow - kFolderWindowMs - 1) + "\n" + line_at(kNow - kFolderWindowMs) + "\n");
  EXPECT_EQ(folder_result(folder.path()), expected_source(false, out_at(kNow - kFolderWindowMs)));
  fs::create_directory(folder.path() / host_file_name(kNow - 20));  // a folder with a file's name
  EXPECT_EQ(folder_result(folder.path()), expected_source(true, out_at(kNow - kFolderWindowMs)));
}

TEST(CollectLogSourceTest, EmptyAvailableSourceGivesACollectedEmptyMember) {
  ExportInput input;
  input.generatedAtMs = kNow;
  collect_log_source(input, kClientSource,
                     JsonObject()
                         .set_bool("available", true)
                         .set_bool("truncated", false)
                         .set_string("jsonl", "")
                         .take());
  // With no records both time stamps are null, and a source without "legacy" is recorded as false.
  // The empty member is still added to the archive.
  EXPECT_EQ(
      compact_json(input.collection),
      R"({"client":{"bytes":0,"firstTimestampMs":null,"lastTimestampMs":null,"legacy":false,"records":0,"requestedWindowHours":72,"status":"collected"}})");
  ASSERT_EQ(input.entries.size(), 1u);
  EXPECT_EQ(input.entries[0].name, "client.jsonl");
  EXPECT_EQ(input.entries[0].bytes, "");
}

TEST(CollectLogSourceTest, WindowsStatusesAndReplacement) {
  const std::uint64_t hour = 3'600'000;
  // The 100-hour-old record separates the two windows: it lies inside the 168 hours of "incidents"
  // but outside the 72 hours of "startup".
  const std::string jsonl =
      out_at(kNow - 100 * hour) + out_at(kNow - 2 * hour) + out_at(kNow - hour);
  ExportInput input;
  input.generatedAtMs = kNow;

  // "legacy" is a string here and comes out as false, while the boolean below comes out as true.
  // The missing "truncated" counts as not truncated.
  collect_log_source(input, kIncidentsSource,
                     JsonObject()
                         .set_bool("available", true)
                         .set_string("jsonl", jsonl)
                         .set_string("legacy", "yes")
                         .take());
  collect_log_source(input, kStartupSource,
                     JsonObject()
                         .set_bool("available", true)
                         .set_bool("truncated", true)
                         .set_string("jsonl", jsonl)
                         .set_bool("legacy", true)
                         .take());
  const auto* incidents = collection_record(input, kIncidentsSource);
  ASSERT_NE(incidents, nullptr);
  EXPECT_EQ(
      compact_json(*incidents),
      testing::concat(
          R"({"bytes":)", std::to_string(jsonl.size()), R"(,"firstTimestampMs":)",
          std::to_string(kNow - 100 * hour), R"(,"lastTimestampMs":)", std::to_string(kNow - hour),
          R"(,"legacy":false,"records":3,"requestedWindowHours":168,"status":"collected"})"));
  const std::string startup_text = out_at(kNow - 2 * hour) + out_at(kNow - hour);
  EXPECT_EQ(
      compact_json(*collection_record(input, kStartupSource)),
      testing::concat(
          R"({"bytes":)", std::to_string(startup_text.size()), R"(,"firstTimestampMs":)",
          std::to_string(kNow - 2 * hour), R"(,"lastTimestampMs":)", std::to_string(kNow - hour),
          R"(,"legacy":true,"records":2,"requestedWindowHours":72,"status":"truncated"})"));

  // An unavailable later source replaces the record but leaves the member in place.
  collect_log_source(input, kStartupSource,
                     JsonObject().set_bool("available", false).set_string("jsonl", jsonl).take());
  // Byte count, record count and time stamps still describe the member kept from the earlier call;
  // "legacy" and "status" come from the new source.
  EXPECT_EQ(
      compact_json(*collection_record(input, kStartupSource)),
      testing::concat(
          R"({"bytes":)", std::to_string(startup_text.size()), R"(,"firstTimestampMs":)",
          std::to_string(kNow - 2 * hour), R"(,"lastTimestampMs":)", std::to_string(kNow - hour),
          R"(,"legacy":false,"records":2,"requestedWindowHours":72,"status":"unavailable"})"));
  ASSERT_EQ(input.entries.size(), 2u);
  EXPECT_EQ(input.entries[1].name, "startup.jsonl");
  EXPECT_EQ(input.entries[1].bytes, startup_text);

  // An available one replaces the member too, moving it to the end; a cut line marks it.
  collect_log_source(
      input, kStartupSource,
      JsonObject().set_bool("available", true).set_string("jsonl", out_at(kNow) + "{\"cut").take());
  ASSERT_EQ(input.entries.size(), 2u);
  EXPECT_EQ(input.entries[0].name, "incidents.jsonl");
  EXPECT_EQ(input.entries[1].bytes, out_at(kNow));
  // The source did not claim to be truncated. The unfinished last line is dropped from the text
  // and is enough to change the status.
  EXPECT_EQ(collection_record(input, kStartupSource)->find("status")->as_string(), "truncated");
}

}  // namespace
}  // namespace ovrim::diagnostics::log_sources_test
