/*
 * Tests the paging in two layers: slice_excerpt on texts built in memory, then JournalPager and
 * the process-wide functions on a real folder with journal files. The fixture writes 200 records
 * dated just before a manual clock's time, so expiry is tested by moving the clock instead of
 * waiting. A refusal is recognised by comparing with a default JournalPage; an empty slice that
 * was served differs from it by its token.
 */
#include "connection/journal/journal_pages.hpp"

#include <gtest/gtest.h>

#include "connection/journal/journal_files.hpp"
#include "connection/journal/journal_reader.hpp"
#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;

const common::Uuid kToken = uuid_of("0f8fad5b-d9cb-469f-a165-70867728950e");

// Concatenates the pages of `excerpt` from offset 0; fails the test on an empty page midway.
std::string page_through(const JournalSnapshot& excerpt, std::vector<std::size_t>* sizes) {
  std::string all;
  std::uint64_t offset = 0;
  for (;;) {
    const auto page = slice_excerpt(excerpt, kToken, offset);
    EXPECT_EQ(page.token, kToken);
    // EXPECT_EQ records a failure but does not leave the function, so the loop needs its own way
    // out.
    if (!page.token) break;
    all += page.snapshot.jsonl;
    if (sizes) sizes->push_back(page.snapshot.jsonl.size());
    if (!page.nextOffset) break;
    // An offset that stays put would fetch the same page again and again.
    EXPECT_GT(*page.nextOffset, offset);
    offset = *page.nextOffset;
  }
  return all;
}

TEST(SliceExcerpt, PagesNeverSplitAUtf8SequenceAndConcatenateToTheExcerpt) {
  // Runs of 1-, 2-, 3- and 4-byte characters, long enough to put page ends everywhere.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const JournalSnapshot excerpt{true, true, text};
  std::vector<std::size_t> sizes;
  EXPECT_EQ(page_through(excerpt, &sizes), text);
  // Each round above adds 1 + 2 + 3 + 4 = 10 bytes, 40,000 in all, which takes at least five pages
  // of 8000.
  ASSERT_GT(sizes.size(), 4u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], kPageBytes);
    // Moving the end back to the start of a character gives up at most three bytes, as the longest
    // character has four. The last page is left out of the loop because it holds whatever remains.
    EXPECT_GE(sizes[i], kPageBytes - 3);
  }
  const auto first = slice_excerpt(excerpt, kToken, 0);
  EXPECT_TRUE(first.snapshot.available);
  EXPECT_TRUE(first.snapshot.truncated) << "flags of the whole excerpt";
}

TEST(SliceExcerpt, OffsetsInsideACharacterOrPastTheEndGiveTheEmptyPage) {
  const JournalSnapshot excerpt{true, false, "ab\xc3\xa9z"};  // 5 bytes
  struct Case {
    std::uint64_t offset;
    bool served;
    std::string slice;
  };
  // The two-byte character occupies offsets 2 and 3, so 2 is a valid start and 3 is not. Offset 5
  // equals the length and is served as an empty slice; 6 lies beyond the text and is refused.
  const Case cases[] = {{0, true, "ab\xc3\xa9z"}, {2, true, "\xc3\xa9z"}, {3, false, ""},
                        {4, true, "z"},           {5, true, ""},          {6, false, ""}};
  for (const auto& c : cases) {
    const auto page = slice_excerpt(excerpt, kToken, c.offset);
    // The text alone cannot tell offset 5 from offset 6, as both give an empty string; the token
    // does.
    EXPECT_EQ(page.token.has_value(), c.served) << c.offset;
    EXPECT_EQ(page.snapshot.jsonl, c.slice) << c.offset;
    EXPECT_FALSE(page.nextOffset) << c.offset;
    if (!c.served) {
      EXPECT_EQ(page, JournalPage{}) << c.offset;
    }
  }
}

TEST(SliceExcerpt, ExactlyOnePageHasNoNextOffset) {
  const JournalSnapshot excerpt{true, false, std::string(kPageBytes, 'x')};
  EXPECT_FALSE(slice_excerpt(excerpt, kToken, 0).nextOffset);
  // One byte more than a page: the first slice ends at 8000 and must point to the byte that is
  // left.
  const JournalSnapshot longer{true, false, std::string(kPageBytes + 1, 'x')};
  EXPECT_EQ(slice_excerpt(longer, kToken, 0).nextOffset, kPageBytes);
}

// Pages served from a real journal folder with a hand-moved clock.
class PagerTest : public ::testing::Test {
 protected:
  PagerTest() : clock_(clock_at(kNowMs)), pager_(clock_) {
    const auto logs = folder_.path() / "logs";
    fs::create_directory(logs);
    std::string text;
    // The timestamps run from kNowMs - 200 to kNowMs - 1, so the records lie inside both time
    // windows. Every tenth one is a tunnelDiagnostic, 20 in total, to tell the small excerpt from
    // the paged one.
    for (int i = 0; i < 200; ++i) {
      text += R"({"component":"service","record":{"event":")" +
              std::string(i % 10 == 0 ? "tunnelDiagnostic" : "heartbeat") +
              R"(","schemaVersion":1,"timestampMs":)" + std::to_string(kNowMs - 200 + i) +
              R"(,"value":)" + std::to_string(i) + "}}\n";
    }
    // The reader also judges a file's age by the time in its name, so that time has to be recent
    // as well.
    journal_file_ = logs / journal_file_name(kNowMs - 200, common::new_uuid_v4());
    write_text(journal_file_, text);
  }
  JournalPage serve(std::optional<common::Uuid> token, std::uint64_t offset) {
    return pager_.serve(folder_.path(), token, offset);
  }

  TempFolder folder_;
  // Must stay above pager_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  common::ManualClock clock_;
  JournalPager pager_;
  fs::path journal_file_;
};

TEST_F(PagerTest, PagingThroughGivesTheWholeExcerpt) {
  const auto excerpt =
      read_journal_snapshot(folder_.path() / "logs", kNowMs, kPagedWindowMs, kPagedBudget);
  // Without this the loop below could pass without ever asking for a second page.
  ASSERT_GT(excerpt.jsonl.size(), kPageBytes);
  auto page = serve(std::nullopt, 0);
  ASSERT_TRUE(page.token);
  const auto token = *page.token;
  std::string all = page.snapshot.jsonl;
  while (page.nextOffset) {
    page = serve(token, *page.nextOffset);
    ASSERT_EQ(page.token, token);
    all += page.snapshot.jsonl;
  }
  EXPECT_EQ(all, excerpt.jsonl);
  EXPECT_NE(all.find("tunnelDiagnostic"), std::string::npos) << "pages carry tunnel records";
  EXPECT_EQ(serve_journal_snapshot(folder_.path(), clock_).jsonl.find("tunnelDiagnostic"),
            std::string::npos)
      << "the small excerpt does not";
}

TEST_F(PagerTest, TheExcerptLivesTwentySeconds) {
  const auto first = serve(std::nullopt, 0);
  // At 19,999 ms the excerpt is still served; the next millisecond makes its age exactly 20 s,
  // which already counts as expired.
  clock_.advance(kPagedExcerptLifetime - std::chrono::milliseconds(1));
  EXPECT_EQ(serve(first.token, *first.nextOffset).token, first.token);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(serve(first.token, *first.nextOffset), JournalPage{});
  // Offset 0 does not renew an expired excerpt; only a request without a token reads a new one.
  EXPECT_EQ(serve(first.token, 0), JournalPage{});
}

TEST_F(PagerTest, RefusedRequestsGetTheEmptyPage) {
  const auto first = serve(std::nullopt, 0);
  // A page tells only its own size, so the full length comes from a separate read of the same
  // files.
  const std::uint64_t length =
      read_journal_snapshot(folder_.path() / "logs", kNowMs, kPagedWindowMs, kPagedBudget)
          .jsonl.size();
  const auto foreign = uuid_of("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(serve(std::nullopt, 1), JournalPage{}) << "an offset without a token";
  EXPECT_EQ(serve(foreign, 0), JournalPage{}) << "a foreign token";
  EXPECT_EQ(serve(first.token, length + 1), JournalPage{}) << "past the end";
  EXPECT_EQ(serve(first.token, kMaxPageOffset + 1), JournalPage{}) << "above 2 MiB";
  EXPECT_EQ(serve(first.token, length).snapshot.jsonl, "") << "the very end is served";
}

TEST_F(PagerTest, ANewExcerptReplacesTheOldTokenAndATokenIsServedFromMemory) {
  const auto first = serve(std::nullopt, 0);
  // With the file gone, the kept excerpt is the only place the records can still come from.
  fs::remove(journal_file_);
  const auto again = serve(first.token, 0);
  EXPECT_EQ(again, first) << "served from the kept excerpt, not the files";
  const auto second = serve(std::nullopt, 0);
  ASSERT_TRUE(second.token);
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.snapshot.jsonl, "");
  EXPECT_EQ(serve(first.token, 0), JournalPage{}) << "the old token is gone";
}

TEST_F(PagerTest, AnUnreadableFolderStillGetsATokenAndAnEmptyExcerpt) {
  JournalPager pager(clock_);
  // The failed read is stored under a token like any other, so the client learns from `available`
  // that there was nothing to read instead of taking the answer for a refusal.
  const auto page = pager.serve(folder_.path() / "missing", std::nullopt, 0);
  ASSERT_TRUE(page.token);
  EXPECT_FALSE(page.snapshot.available);
  EXPECT_EQ(page.snapshot.jsonl, "");
  EXPECT_FALSE(page.nextOffset);
}

TEST_F(PagerTest, TheProcessWideSlotServesFreshExcerpts) {
  const auto page = serve_journal_page(folder_.path(), std::nullopt, 0);
  ASSERT_TRUE(page.token);
  EXPECT_TRUE(page.snapshot.available);
  // Its clock is the real one, on which these fixed 2024 records are long gone.
  EXPECT_EQ(page.snapshot.jsonl, "");
  // The slot belongs to the process and runs on real time, so this second request has to arrive
  // within the 20 s lifetime.
  EXPECT_EQ(serve_journal_page(folder_.path(), page.token, 0), page);
}

}  // namespace
}  // namespace ovrim::connection::journal
