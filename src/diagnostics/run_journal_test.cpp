/*
 * Runs the whole journal, with its real writer thread, against temporary folders and reads the
 * written files back. The tests cover a normal run followed by another, a runtime folder that
 * cannot be created, and several producers that together offer far more records than the channel
 * holds. Files are read only after the journal's scope has closed, because its destructor joins
 * the writer.
 */
#include "diagnostics/run_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/journal_names.hpp"
#include "diagnostics/record_tables.hpp"
#include "diagnostics/run_journal_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::run_journal_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Generous for a loaded machine; a healthy writer answers within milliseconds.
constexpr auto kPatience = 10s;

TEST(RunJournalTest, RecordsFromTheProgramReachTheFileAndACleanEndIsMarked) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "runtime";
  {
    // Whether the first record was on disk within the program's short start-up wait depends on
    // the machine's load; the program carries on either way, and so does this test.
    RunJournal journal(options_for(runtime), std::chrono::steady_clock::now());
    journal.record("startupCheckpoint", kFrameworkReadyStage);
    journal.ui_heartbeat("uiReady", UiWindow::kSettings);
    // Leaves no record of its own, so it is absent from the list below; its only trace is the main
    // window's response age on a later record.
    journal.ui_heartbeat("heartbeat", UiWindow::kMain);
    EXPECT_TRUE(journal.stop_cleanly(kPatience));
  }
  std::vector<std::string> seen;
  const auto records = run_records(runtime);
  for (const auto& r : records) seen.push_back(text_at(r, "event") + "/" + text_at(r, "stage"));
  EXPECT_EQ(seen, (std::vector<std::string>{"processStarted/earlyEntry",
                                            "startupCheckpoint/frameworkReady", "uiEvent/uiReady",
                                            "processStopped/cleanExit"}));
  EXPECT_TRUE(number_at(records.back(), "mainResponseAgeMs").has_value());
  EXPECT_TRUE(number_at(records.back(), "settingsResponseAgeMs").has_value());
  // No signal came from this window, so its stamp is still 0 and the age is left out.
  EXPECT_FALSE(number_at(records.back(), "welcomeResponseAgeMs").has_value());
  // Real readings of this process on the start record.
  EXPECT_GT(number_at(records.front(), "rssBytes").value_or(0), 0);
  EXPECT_TRUE(number_at(records.front(), "handleCount").has_value());

  // The next run finds the clean end and reports nothing about it.
  {
    RunJournal journal(options_for(runtime), std::chrono::steady_clock::now());
    // The answered flush shows that the second writer did start, so the empty incident list below
    // is not just the result of a run that never began.
    EXPECT_TRUE(journal.flush(kPatience));
  }
  EXPECT_TRUE(names_with_prefix(incidents_dir(runtime), "incident-").empty());
}

TEST(RunJournalTest, AJournalThatCannotStartWritesNothing) {
  platform::testing::TempFolder folder;
  // A regular file stands where a parent folder is needed, so the runtime folder cannot be
  // created.
  std::ofstream(folder.path() / "file") << "x";
  RunJournal journal(options_for(folder.path() / "file" / "runtime"),
                     std::chrono::steady_clock::now());
  EXPECT_FALSE(journal.started());
  // The writer closes the channel when it cannot start, so the flush command is refused until the
  // 50 ms have passed.
  EXPECT_FALSE(journal.flush(50ms));
  EXPECT_FALSE(fs::exists(folder.path() / "file" / "runtime"));
}

TEST(RunJournalTest, ManyProducersKeepTheirOwnOrderAndLoseNothingUncounted) {
  platform::testing::TempFolder folder;
  const fs::path runtime = folder.path() / "runtime";
  constexpr int kThreads = 4;
  // 4 threads with 2000 records each offer 8000 to a channel of 256 slots, so losses are allowed
  // and have to be accounted for.
  constexpr int kEach = 2000;
  std::uint64_t dropped = 0;
  {
    RunJournal journal(options_for(runtime), std::chrono::steady_clock::now());
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&journal, t] {
        for (int i = 0; i < kEach; ++i) {
          RuntimeEvent record;
          record.timestampMs = 1;
          record.event = "uiEvent";
          // The duration field carries the producer's number and the value its own counter, so the
          // reader can tell the sequences apart.
          record.durationMs = t;
          record.value = i;
          journal.submit(std::move(record));
        }
      });
    }
    for (auto& p : producers) p.join();
    EXPECT_TRUE(journal.flush(kPatience));
    // Read after the flush: what is left here are losses that the writer has not yet put into a
    // record.
    dropped = journal.shared().dropped.load();
  }
  std::vector<std::int64_t> last(kThreads, -1);
  std::uint64_t written = 0;
  std::uint64_t reported = dropped;
  for (const auto& r : run_records(runtime)) {
    // Added up before the filter on the event name, so a loss count is included whichever record
    // carries it.
    reported += static_cast<std::uint64_t>(number_at(r, "droppedRecords").value_or(0));
    if (text_at(r, "event") != "uiEvent") continue;
    ++written;
    const auto t = static_cast<std::size_t>(*number_at(r, "durationMs"));
    const auto i = *number_at(r, "value");
    // Strictly greater allows gaps from dropped records but no repeat or change of order; the
    // start value of -1 lets counter 0 pass.
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
  // Each of the 8000 records is either in the file or in one of the two loss counts.
  EXPECT_EQ(written + reported, static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace ovrim::diagnostics::run_journal_test
