/*
 * Runs the writer on real files in a temporary folder, with a manual clock that moves wall time
 * and monotonic time together. The fixture makes the writer on first use, so a test can fill the
 * folder or change its path beforehand. Tests write records or call the idle step, then judge the
 * result by file names, sizes and text. Most of them stand on both sides of a limit, such as the
 * last millisecond or byte allowed and the first one refused.
 */
#include "connection/journal/journal_file_writer.hpp"

#include <gtest/gtest.h>

#include "connection/journal/journal_files.hpp"
#include "connection/journal/journal_line.hpp"
#include "connection/journal/journal_test_support.hpp"
#include "platform/process_info.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;

// The part of a journal name after the digits, so a test can put a number of the wrong length in
// front.
const std::string kOtherId = "-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl";

// The random UUID keeps names apart even when their times are equal.
std::string journal_name(std::uint64_t time) {
  return journal_file_name(time, common::new_uuid_v4());
}

// A writer on "<temp>/logs" with a hand-moved clock. Uses the "client" component, whose folder
// needs no protection, so the file rules run on every platform.
class WriterTest : public ::testing::Test {
 protected:
  // logs_ is built from folder_, so folder_ has to stay declared before it.
  WriterTest() : clock_(clock_at(kNowMs)), logs_(folder_.path() / "logs") {}

  // Reads logs_ only when the writer is made; a test that changes the path later must reset
  // writer_ first.
  JournalFileWriter& writer() {
    if (!writer_) writer_ = std::make_unique<JournalFileWriter>(logs_, "client", clock_);
    return *writer_;
  }
  std::uint64_t now() const { return wall_clock_ms(clock_); }
  ServiceEvent record(ServiceEventKind kind = ServiceEventKind::stateChanged) {
    return new_service_event(kind, clock_);
  }
  // A record whose line object has exactly `object_bytes` bytes when written as `sequence` while
  // the monotonic clock has not moved.
  ServiceEvent record_of_size(std::size_t object_bytes, std::uint64_t sequence) {
    // Measures the line with an empty action, then fills the gap with letters that take one byte
    // each in JSON. The sequence must be the one the writer will use, since its digits count: 9
    // takes one byte, 10 takes two. The probe's session differs from the real one, but a UUID's
    // text has the same length either way.
    auto r = record();
    r.action = "";
    LineContext probe;
    probe.component = "client";
    probe.processID = platform::current_process_id();
    probe.sequence = sequence;
    const std::size_t base = format_journal_line(r, probe).size();
    // object_bytes must be at least base, or the unsigned subtraction wraps.
    r.action = std::string(object_bytes - base, 'a');
    return r;
  }
  // Names come back oldest first, so the last one is the newest file.
  std::vector<std::string> journal_files() const {
    std::vector<std::string> names;
    const auto files = list_journal_files(logs_);
    EXPECT_TRUE(files.ok());
    if (files.ok()) {
      for (const auto& f : *files) names.push_back(f.name);
    }
    return names;
  }

  // Destruction runs in reverse order: the writer goes first, before the clock it refers to and
  // the folder that holds its files.
  TempFolder folder_;
  common::ManualClock clock_;
  fs::path logs_;
  std::unique_ptr<JournalFileWriter> writer_;
};

TEST_F(WriterTest, CreatesTheFolderAndAFileNamedAfterTheFirstRecord) {
  writer().begin();
  EXPECT_TRUE(fs::is_directory(logs_));
  const auto first = record();
  ASSERT_TRUE(writer().write(first, now()).ok());
  const auto names = journal_files();
  ASSERT_EQ(names.size(), 1u);
  // The 21 characters are the 7-character prefix, 13 digits and a dash.
  EXPECT_EQ(names[0].substr(0, 21), "vpnlog-" + std::to_string(first.timestampMs) + "-");
  // Only the second line may show the 250 ms, because the first was formatted before the clock
  // moved.
  clock_.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(writer().write(record(), now()).ok());
  const auto lines = lines_of(read_text(logs_ / names[0]));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("elapsedMs":0,)"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("sequence":1,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("elapsedMs":250,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("sequence":2,)"), std::string::npos);
  EXPECT_NE(lines[1].find(common::format_uuid(writer().session())), std::string::npos);
}

TEST_F(WriterTest, LineBoundary4095Or4096Bytes) {
  ASSERT_TRUE(writer().write(record_of_size(4095, 1), now()).ok());
  // The object alone already has 4096 bytes, leaving no room for the line feed, so the file must
  // stay as it was.
  const auto refused = writer().write(record_of_size(4096, 2), now());
  EXPECT_FALSE(refused.ok());
  const auto text = read_text(*writer().current_path());
  EXPECT_EQ(text.size(), 4096u) << "the 4095-byte object and its line feed";
  // The refused record used up its sequence number.
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_NE(read_text(*writer().current_path()).find(R"("sequence":3,)"), std::string::npos);
}

TEST_F(WriterTest, RecordsSevenDaysOldOrFromTheFutureAreRefused) {
  struct Case {
    std::int64_t age_ms;
    bool written;
  };
  const Case cases[] = {{0, true},
                        {static_cast<std::int64_t>(kRetentionMs) - 1, true},
                        {static_cast<std::int64_t>(kRetentionMs), false},
                        {-1, false}};
  for (const auto& c : cases) {
    auto r = record();
    // Worked out in signed numbers so that an age of -1 gives a time one millisecond after now.
    r.timestampMs = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - c.age_ms);
    EXPECT_EQ(writer().write(r, now()).ok(), c.written) << c.age_ms;
  }
}

TEST_F(WriterTest, ALineThatWouldPassOneMebibyteGoesIntoANewFile) {
  // 256 lines of exactly 4096 bytes fill a file to 1,048,576 bytes.
  for (std::uint64_t i = 1; i <= 256; ++i) {
    // Each record is sized for its own sequence number, which grows from one digit to three on the
    // way to 256.
    ASSERT_TRUE(writer().write(record_of_size(4095, i), now()).ok());
  }
  const auto first = *writer().current_path();
  EXPECT_EQ(fs::file_size(first), kMaxFileBytes);
  // Even a short line no longer fits, since the file stands exactly at the limit.
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_NE(*writer().current_path(), first);
  EXPECT_EQ(fs::file_size(first), kMaxFileBytes);
}

TEST_F(WriterTest, AFileWhoseFirstRecordIs24HoursOldGetsNoMoreLines) {
  ASSERT_TRUE(writer().write(record(), now()).ok());
  const auto first = *writer().current_path();
  // At 86,399,999 ms the file still takes a line; the one millisecond added later makes it
  // 86,400,000 and ends it.
  clock_.advance(std::chrono::milliseconds(kMaxFileAgeMs - 1));
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_EQ(*writer().current_path(), first);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_NE(*writer().current_path(), first);
  EXPECT_EQ(lines_of(read_text(first)).size(), 2u);
}

TEST_F(WriterTest, AFileMovedAwayFromOutsideIsReplacedByANewOne) {
  ASSERT_TRUE(writer().write(record(), now()).ok());
  const auto first = *writer().current_path();
  fs::rename(first, folder_.path() / "moved.jsonl");
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_NE(*writer().current_path(), first);
  // The moved file now lies outside the logs folder, so only its replacement is listed.
  EXPECT_EQ(journal_files().size(), 1u);
  EXPECT_EQ(lines_of(read_text(folder_.path() / "moved.jsonl")).size(), 1u);
}

TEST_F(WriterTest, WithSixtyFourFilesANewFileFirstRemovesTheOldest) {
  fs::create_directories(logs_);
  std::vector<std::string> existing;
  for (int i = 0; i < 64; ++i) {
    // Times one millisecond apart make existing[0] the single oldest file, whatever the random
    // UUIDs are.
    existing.push_back(journal_name(now() - kDayMs + static_cast<std::uint64_t>(i)));
    write_text(logs_ / existing.back(), "{}\n");
  }
  writer().begin();  // start-up pruning without a new file keeps all 64
  EXPECT_EQ(journal_files().size(), 64u);
  // The new file needs a place, so pruning goes down to 63 before it is opened.
  ASSERT_TRUE(writer().write(record(), now()).ok());
  const auto names = journal_files();
  ASSERT_EQ(names.size(), 64u);
  EXPECT_FALSE(fs::exists(logs_ / existing[0]));
  EXPECT_TRUE(fs::exists(logs_ / existing[1]));
  EXPECT_EQ(fs::path(names.back()), writer().current_path()->filename());
}

TEST_F(WriterTest, TheFolderStaysWithinTenMebibytes) {
  // Two old files leave 1000 bytes of the 10 MiB: a 1000-byte line fits, a 1001-byte line first
  // deletes the oldest file.
  for (const std::size_t line_bytes : {1000u, 1001u}) {
    SCOPED_TRACE(line_bytes);
    logs_ = folder_.path() / ("logs-" + std::to_string(line_bytes));
    // Makes the next writer() call use the new folder and start again at sequence 1, which
    // record_of_size is told to expect.
    writer_.reset();
    fs::create_directories(logs_);
    const auto oldest = journal_name(now() - 3 * kDayMs);
    const auto middle = journal_name(now() - 2 * kDayMs);
    write_text(logs_ / oldest, std::string(5 * 1048576, 'x'));
    // The two files hold 5,242,880 + 5,241,880 = 10,484,760 bytes, and 1000 more gives exactly
    // 10,485,760.
    write_text(logs_ / middle, std::string(5 * 1048576 - 1000, 'x'));
    // One byte less than the line, because the writer adds the line feed.
    ASSERT_TRUE(writer().write(record_of_size(line_bytes - 1, 1), now()).ok());
    EXPECT_EQ(fs::exists(logs_ / oldest), line_bytes == 1000);
    EXPECT_TRUE(fs::exists(logs_ / middle));
  }
}

TEST_F(WriterTest, RetentionGoesByTheNameTimeAndLeavesOtherNamesAlone) {
  fs::create_directories(logs_);
  // Exactly seven days old is already too old; the next name, one millisecond younger, stays.
  const auto week_old = journal_name(now() - kRetentionMs);
  const auto almost_week_old = journal_name(now() - kRetentionMs + 1);
  const auto future = journal_name(now() + 1);
  const std::vector<std::string> foreign = {
      "vpnlog-170929440000" + kOtherId,  // 62 characters
      "vpnlog-0000000000000-x.jsonl",    // right prefix and suffix, other length
      "notes.txt",
  };
  for (const auto& n : {week_old, almost_week_old, future}) write_text(logs_ / n, "{}\n");
  for (const auto& n : foreign) write_text(logs_ / n, "{}\n");
  // Old enough to be deleted by its name, but the listing skips directories, so pruning never sees
  // it.
  const auto folder_like_journal = journal_name(now() - kRetentionMs - 5);
  fs::create_directory(logs_ / folder_like_journal);
  writer().begin();
  EXPECT_FALSE(fs::exists(logs_ / week_old));
  EXPECT_FALSE(fs::exists(logs_ / future));
  EXPECT_TRUE(fs::exists(logs_ / almost_week_old));
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(logs_ / n)) << n;
  EXPECT_TRUE(fs::is_directory(logs_ / folder_like_journal));
}

TEST_F(WriterTest, PruningRunsAfterAHundredRecordsOrTenMinutes) {
  ASSERT_TRUE(writer().write(record(), now()).ok());  // prunes: no pruning yet
  const auto stale = journal_name(now() - kRetentionMs - 1);
  write_text(logs_ / stale, "{}\n");
  // These 99 records and the first make 100. The count is tested before each append, so the last
  // of them still sees 99.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_TRUE(fs::exists(logs_ / stale)) << "100 records written since the last pruning";
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_FALSE(fs::exists(logs_ / stale)) << "pruned before the 101st";

  write_text(logs_ / stale, "{}\n");
  // 599,999 ms after the last pruning, with too few records for the count to trigger one; the next
  // millisecond reaches the interval.
  clock_.advance(kPruneInterval - std::chrono::milliseconds(1));
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_TRUE(fs::exists(logs_ / stale));
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(writer().write(record(), now()).ok());
  EXPECT_FALSE(fs::exists(logs_ / stale));
}

TEST_F(WriterTest, IdleWritesAHeartbeatAndHousekeepsWhenDue) {
  writer().begin();
  // No file is open yet, so the heartbeat's own write creates one.
  writer().idle(now());
  const auto lines = lines_of(read_text(*writer().current_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("event":"heartbeat")"), std::string::npos);

  const auto stale = journal_name(now() - kRetentionMs - 1);
  write_text(logs_ / stale, "{}\n");
  clock_.advance(std::chrono::seconds(60));
  writer().idle(now());
  EXPECT_TRUE(fs::exists(logs_ / stale)) << "last pruning 60 s ago";
  clock_.advance(kPruneInterval);
  writer().idle(now());
  EXPECT_FALSE(fs::exists(logs_ / stale)) << "last pruning 600 s ago";
  // Each of the three idle calls added one heartbeat, all to the same file.
  EXPECT_EQ(lines_of(read_text(*writer().current_path())).size(), 3u);
}

TEST_F(WriterTest, AMissingParentRefusesEveryRecordThatNeedsAPruning) {
  // The writer creates only the last folder of the path, and its parent check fails before that.
  logs_ = folder_.path() / "gone" / "logs";
  writer().begin();
  EXPECT_FALSE(writer().write(record(), now()).ok());
  EXPECT_FALSE(fs::exists(folder_.path() / "gone"));
}

TEST_F(WriterTest, UnknownComponentsAreWrittenAsUnknown) {
  // Differs from an accepted name only in its capital letter, which shows that case counts.
  JournalFileWriter w(logs_, "Client", clock_);
  ASSERT_TRUE(w.write(record(), now()).ok());
  // The component is the first key of the line, so these 23 characters cover it whole.
  EXPECT_EQ(read_text(*w.current_path()).substr(0, 23), R"({"component":"unknown",)");
}

}  // namespace
}  // namespace ovrim::connection::journal
