#include "diagnostics/journal_tail.hpp"

#include "diagnostics/run_journal_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::diagnostics::journal_tail_test {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kWindow = 259'200'000;

// A record line as a journal holds it.
std::string line_at(std::uint64_t t, const std::string& event = "heartbeat") {
  return testing::concat(R"({"schemaVersion":1,"timestampMs":)", std::to_string(t), R"(,"event":")",
                         event, "\"}");
}
// The same record as the excerpt writes it.
std::string out_at(std::uint64_t t, const std::string& event = "heartbeat") {
  return testing::concat(R"({"event":")", event, R"(","schemaVersion":2,"timestampMs":)",
                         std::to_string(t), "}\n");
}

// A line of exactly `size` bytes: a record padded with spaces before its closing brace.
std::string line_of_size(std::size_t size, std::uint64_t t) {
  std::string line = line_at(t);
  line.insert(line.size() - 1, size - line.size(), ' ');
  return line;
}

TEST(JournalTailTest, KeepsRecordsOldestFirstAndMarksBadLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string jsonl;
    bool truncated;
  } cases[] = {
      {"empty", "", "", false},
      {"two records", line_at(kNow - 2) + "\n" + line_at(kNow - 1) + "\n",
       out_at(kNow - 2) + out_at(kNow - 1), false},
      {"no final newline, CRLF", line_at(kNow - 2) + "\r\n" + line_at(kNow - 1),
       out_at(kNow - 2) + out_at(kNow - 1), false},
      {"last line cut by a crash", line_at(kNow - 2) + "\n" + line_at(kNow - 1).substr(0, 20),
       out_at(kNow - 2), true},
      {"blank line", line_at(kNow - 2) + "\n\n" + line_at(kNow - 1) + "\n",
       out_at(kNow - 2) + out_at(kNow - 1), true},
      {"rejected record", line_at(kNow - 2, "nonsense") + "\n" + line_at(kNow - 1) + "\n",
       out_at(kNow - 1), true},
      {"future record", line_at(kNow + 1) + "\n" + line_at(kNow) + "\n", out_at(kNow), true},
      {"window edge kept, older left out silently",
       line_at(kNow - kWindow - 1) + "\n" + line_at(kNow - kWindow) + "\n", out_at(kNow - kWindow),
       false},
      {"out of time order",
       line_at(kNow - 1) + "\n" + line_at(kNow - kWindow - 5) + "\n" + line_at(kNow - 3) + "\n",
       out_at(kNow - 1) + out_at(kNow - 3), false},
      {"line of 4096 bytes", line_of_size(4096, kNow) + "\n", out_at(kNow), false},
      {"line of 4097 bytes", line_of_size(4097, kNow) + "\n", "", true},
      {"4096 bytes before CR", line_of_size(4096, kNow) + "\r\n", out_at(kNow), false},
  };
  for (const auto& c : cases) {
    const Excerpt excerpt = read_jsonl_tail(c.text, kNow, kWindow);
    EXPECT_EQ(excerpt.jsonl, c.jsonl) << c.what;
    EXPECT_EQ(excerpt.truncated, c.truncated) << c.what;
  }
}

TEST(JournalTailTest, OutputBoundStopsTheScanKeepingTheNewest) {
  const std::string one = out_at(kNow);
  const std::size_t fit = kMaxExcerptBytes / one.size();
  std::string text;
  for (std::size_t i = 0; i < fit + 1; ++i) text += line_at(kNow) + "\n";
  text = line_at(kNow - 1) + "\n" + text;  // the oldest line must be the one left out
  const Excerpt excerpt = read_jsonl_tail(text, kNow, kWindow);
  EXPECT_TRUE(excerpt.truncated);
  EXPECT_EQ(excerpt.jsonl.size(), fit * one.size());
  EXPECT_EQ(excerpt.jsonl.find(out_at(kNow - 1)), std::string::npos);
}

TEST(JournalTailTest, AtMostTheNewestHundredThousandLinesAreExamined) {
  // Old records are passed over without a mark; a record in the window before them is found only
  // when it lies within the examined lines.
  const std::string old_line = line_at(kNow - kWindow - 1) + "\n";
  for (const std::size_t old_lines : {kMaxLinesExamined - 1, kMaxLinesExamined}) {
    std::string text = line_at(kNow) + "\n";
    text.reserve(text.size() + old_lines * old_line.size());
    for (std::size_t i = 0; i < old_lines; ++i) text += old_line;
    const Excerpt excerpt = read_jsonl_tail(text, kNow, kWindow);
    EXPECT_EQ(excerpt.jsonl, old_lines < kMaxLinesExamined ? out_at(kNow) : "") << old_lines;
    EXPECT_TRUE(excerpt.truncated);  // the text itself is larger than 2 MiB
  }
}

TEST(JournalTailTest, TextLargerThanTwoMebibytesIsMarked) {
  // Old records (passed over quietly) fill the text up to exactly the bound, or one byte more.
  const std::string tail = line_at(kNow) + "\n";
  const std::string old = line_at(kNow - kWindow - 1);
  const std::size_t per = old.size() + 1;
  const std::size_t n = (kMaxExcerptBytes - tail.size()) / per;
  const std::size_t pad = kMaxExcerptBytes - tail.size() - n * per;
  for (const std::size_t extra : {0u, 1u}) {
    std::string first = old;
    first.insert(first.size() - 1, pad + extra, ' ');
    std::string text = first + "\n";
    for (std::size_t i = 1; i < n; ++i) text += old + "\n";
    text += tail;
    ASSERT_EQ(text.size(), kMaxExcerptBytes + extra);
    const Excerpt excerpt = read_jsonl_tail(text, kNow, kWindow);
    EXPECT_EQ(excerpt.jsonl, out_at(kNow));
    EXPECT_EQ(excerpt.truncated, extra == 1);
  }
}

}  // namespace
}  // namespace ovrim::diagnostics::journal_tail_test
