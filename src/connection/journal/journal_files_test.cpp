/*
 * Checks the name grammar, the listing and the directory check of the journal files. Names are
 * tested as plain strings, both read and built; the other tests use real files in a temporary
 * folder.
 */
#include "connection/journal/journal_files.hpp"

#include <gtest/gtest.h>

#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using testing::TempFolder;
using testing::write_text;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(JournalFileName, Grammar) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> time;
  };
  const std::string id = kId;
  // Several refused names have the right length, so that a later check has to catch them. In
  // "17092944000-0" the dash after the 13 characters is in place and only the digit test fails.
  // The UUID without hyphens is filled up with "-xxx" to 36 characters, so only the UUID check can
  // refuse it.
  const Case cases[] = {
      {"vpnlog-1709294400000-" + id + ".jsonl", 1709294400000},
      {"vpnlog-+709294400000-" + id + ".jsonl", 709294400000},  // a leading plus is accepted
      {"vpnlog-0000000000001-" + id + ".jsonl", 1},
      {"vpnlog-1709294400000-0F8FAD5B-D9CB-469F-A165-70867728950E.jsonl", 1709294400000},
      {"vpnlog-170929440000-" + id + ".jsonl", std::nullopt},    // 62 characters
      {"vpnlog-17092944000000-" + id + ".jsonl", std::nullopt},  // 64 characters
      {"vpnlog-1709294400000-" + id + ".json!", std::nullopt},
      {"Vpnlog-1709294400000-" + id + ".jsonl", std::nullopt},
      {"vpnlog-1709294400000_" + id + ".jsonl", std::nullopt},
      {"vpnlog-17092944000-0-" + id + ".jsonl", std::nullopt},
      {"vpnlog-+-09294400000-" + id + ".jsonl", std::nullopt},
      {"vpnlog-1709294400000-0f8fad5bd9cb469fa16570867728950e-xxx.jsonl", std::nullopt},
      {"vpnlog-1709294400000-" + id + "x.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_journal_file_name(c.name), c.time) << c.name;
}

TEST(JournalFileName, NewNamesHave63CharactersAndReadBack) {
  const auto id = testing::uuid_of(kId);
  EXPECT_EQ(journal_file_name(1709294400000, id),
            "vpnlog-1709294400000-" + std::string(kId) + ".jsonl");
  // Zero is padded to 13 digits, 978307200000 has 12 and gains one zero, and the last value is the
  // largest that 13 digits can hold.
  for (std::uint64_t t : {0ull, 978307200000ull, 9999999999999ull}) {
    const auto name = journal_file_name(t, id);
    EXPECT_EQ(name.size(), kJournalFileNameLength) << t;
    EXPECT_EQ(parse_journal_file_name(name), t) << name;
  }
}

TEST(ListJournalFiles, ListsOnlyJournalFilesInTimeThenNameOrder) {
  TempFolder folder;
  const auto& dir = folder.path();
  const std::string id = kId;
  write_text(dir / ("vpnlog-1709294400002-" + id + ".jsonl"), "abc");
  // Shares its time with the next file and is written first, so only sorting by name can put it
  // second.
  write_text(dir / "vpnlog-1709294400001-ffffffff-d9cb-469f-a165-70867728950e.jsonl", "a");
  write_text(dir / "vpnlog-1709294400001-00000000-d9cb-469f-a165-70867728950e.jsonl", "ab");
  write_text(dir / ("vpnlog-170929440000-" + id + ".jsonl"), "62 characters");
  write_text(dir / "notes.txt", "x");
  // Has the earliest time and would be listed first if directories were not skipped.
  std::filesystem::create_directory(dir / ("vpnlog-1709294400000-" + id + ".jsonl"));
  const auto files = list_journal_files(dir);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].name, "vpnlog-1709294400001-00000000-d9cb-469f-a165-70867728950e.jsonl");
  EXPECT_EQ((*files)[0].size, 2u);
  EXPECT_EQ((*files)[1].name, "vpnlog-1709294400001-ffffffff-d9cb-469f-a165-70867728950e.jsonl");
  EXPECT_EQ((*files)[2].timestampMs, 1709294400002u);
  EXPECT_EQ((*files)[2].size, 3u);
  EXPECT_FALSE(list_journal_files(dir / "missing").ok());
}

TEST(CheckPlainDirectories, RefusesFilesAndMissingPaths) {
  TempFolder folder;
  EXPECT_TRUE(check_plain_directories(folder.path()).ok());
  write_text(folder.path() / "file", "x");
  // Refused at the first step, before any parent is looked at.
  EXPECT_EQ(check_plain_directories(folder.path() / "file").code(), "permissionDenied");
  // Only failure is expected here, since a missing path returns the attribute error and not a
  // fixed code.
  EXPECT_FALSE(check_plain_directories(folder.path() / "missing").ok());
}

}  // namespace
}  // namespace ovrim::connection::journal
