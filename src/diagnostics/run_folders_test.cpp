/*
 * Runs the pruning on real temporary folders, one test for each group of its rules. File names
 * carry times relative to a fixed moment, so age and order do not depend on the machine's clock or
 * on when the files were written. Each test then compares what is left in the folder with what the
 * count, size, age and name rules should spare.
 */
#include "diagnostics/run_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/journal_names.hpp"
#include "diagnostics/run_journal_test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::run_folders_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

std::string run_name(std::uint64_t t) { return run_file_name(t, common::new_uuid_v4()); }

void write_size(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Sorted because a directory iterator gives no fixed order.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PruneRunFilesTest, CountBoundKeepsTheNewestAndTheKeptFileFirst) {
  platform::testing::TempFolder folder;
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    // The times are 1 ms apart, so made[0] is the oldest and made[5] the newest.
    made.push_back(run_name(kNow - 10 + static_cast<std::uint64_t>(i)));
    write_size(folder.path() / made.back(), 10);
  }
  // Keeping the oldest file: it takes the first place, so only 3 of the newest stay with it.
  prune_run_files(folder.path(), 4, made[0], kNow);
  EXPECT_EQ(names(folder.path()), (std::vector<std::string>{made[0], made[3], made[4], made[5]}));
  // With no kept file the order is made[5], made[4], made[3], made[0], and only positions 0 and 1
  // are below the maximum.
  prune_run_files(folder.path(), 2, std::nullopt, kNow);
  EXPECT_EQ(names(folder.path()), (std::vector<std::string>{made[4], made[5]}));
}

TEST(PruneRunFilesTest, SizeBoundCountsTheKeptFileAndAgeComesFromTheName) {
  platform::testing::TempFolder folder;
  const std::string kept = run_name(kNow - 5 * kDay);
  const std::string newer = run_name(kNow - 1);
  const std::string middle = run_name(kNow - 2);
  // One millisecond past the retention is too old, while the next file, at exactly 7 days, is not,
  // because the comparison is strict.
  const std::string old = incident_file_name(kNow - 7 * kDay - 1, common::new_uuid_v4());
  const std::string week = incident_file_name(kNow - 7 * kDay, common::new_uuid_v4());
  write_size(folder.path() / kept, 4'000'000);
  write_size(folder.path() / newer, 1'242'880);  // with the kept file: exactly 5 MiB
  write_size(folder.path() / middle, 1);         // one byte over
  write_size(folder.path() / old, 0);
  write_size(folder.path() / week, 0);
  // Five files cannot reach a maximum of 64, so only size and age decide here. The kept file is
  // counted first although it is older than the next two: 4,000,000 + 1,242,880 = 5,242,880 is
  // still allowed, and the next byte is not.
  prune_run_files(folder.path(), 64, kept, kNow);
  const auto left = names(folder.path());
  EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), newer), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), middle), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), old), left.end());
  // Zero bytes, but the total is already over the bound when it is reached.
  EXPECT_EQ(std::find(left.begin(), left.end(), week), left.end());
}

TEST(PruneRunFilesTest, HostJournalsFoldersAndOtherNamesAreNeverDeleted) {
  platform::testing::TempFolder folder;
  const std::string host = testing::concat("vpnlog-", std::to_string(kNow - 30 * kDay), "-",
                                           common::format_uuid(common::new_uuid_v4()), ".jsonl");
  // A folder under a valid run file name that is also past the retention, so only the check of its
  // type spares it.
  const std::string directory = run_name(kNow - 30 * kDay);
  write_size(folder.path() / host, 10);
  write_size(folder.path() / "notes.txt", 10);
  fs::create_directory(folder.path() / directory);
  // A maximum of 0 makes every position surplus, so whatever stays was spared by its name or type.
  prune_run_files(folder.path(), 0, std::nullopt, kNow);
  EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"notes.txt", directory, host}));
}

}  // namespace
}  // namespace ovrim::diagnostics::run_folders_test
