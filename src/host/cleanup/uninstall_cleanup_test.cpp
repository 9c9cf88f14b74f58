// The uninstall clean-up's deletions over real files: the early ends that touch nothing, the
// order of the files, and that no link ever leads it out of the data folder.

#include <gtest/gtest.h>

#include "host/cleanup/testing/cleanup_fixture.hpp"
#include "host/testing/data_folder_fixture.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using ovrim::platform::testing::file_text;
using ovrim::platform::testing::plant_file;
using ovrim::platform::testing::plant_link;
using ovrim::platform::testing::present;
using testing::kCleanupFiles;

using UninstallCleanupFiles = testing::CleanupTest<testing::DataFolderTest>;

TEST_F(UninstallCleanupFiles, EarlyEndsTouchNothing) {
  fill_data_folder();
  write("credentials.bin", "x");
  struct Case {
    const char* name;
    bool entry_fails;
    bool no_folder_path;
    int code;
  };
  for (const Case& c : {Case{"launch entry kept", true, false, kCleanupLaunchEntryKept},
                        Case{"no local app data", false, true, kCleanupNoLocalAppData}}) {
    SCOPED_TRACE(c.name);
    entry_removal_fails_ = c.entry_fails;
    auto e = environment();
    if (c.no_folder_path)
      e.data_folder_path = [] { return common::Result<fs::path>(common::make_error("x")); };
    EXPECT_EQ(cleanup_for_uninstall(e), c.code);
    for (const auto name : kCleanupFiles) EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(present(dir() / "logs" / "runtime" / "run-1.jsonl"));
  }
}

// Ends a test that needs links where the system makes none (see links_usable).
#ifdef _WIN32
#define REQUIRE_LINKS() \
  if (!links_usable()) GTEST_SKIP() << "this system makes no links a program sees as links"
#else
#define REQUIRE_LINKS() ASSERT_TRUE(links_usable())
#endif

TEST_F(UninstallCleanupFiles, ADataFolderThatIsALinkIsRefusedAfterTheEntryWasRemoved) {
  REQUIRE_LINKS();
  // The real folder lives outside; the path the clean-up is given is a link to it.
  const fs::path real = outside_.path() / "real";
  for (const auto name : kCleanupFiles) plant_file(real / name, "x");
  plant_file(real / "logs" / "a.txt", "x");
  const fs::path link = outside_.path() / "linked-OvrimVPN";
  ASSERT_TRUE(plant_link(real, link, true));
  auto e = environment();
  e.data_folder_path = [link] { return common::Result<fs::path>(link); };
  EXPECT_EQ(cleanup_for_uninstall(e), kCleanupNotAPlainFolder);
  EXPECT_EQ(entry_removals_, 1);
  for (const auto name : kCleanupFiles) EXPECT_TRUE(present(real / name)) << name;
  EXPECT_TRUE(present(real / "logs" / "a.txt"));
  EXPECT_TRUE(present(link));
}

TEST_F(UninstallCleanupFiles, ADataFolderThatIsAFileIsRefused) {
  const fs::path plain = outside_.path() / "file-OvrimVPN";
  plant_file(plain, "x");
  auto e = environment();
  e.data_folder_path = [plain] { return common::Result<fs::path>(plain); };
  EXPECT_EQ(cleanup_for_uninstall(e), kCleanupNotAPlainFolder);
  EXPECT_EQ(entry_removals_, 1);
  EXPECT_EQ(file_text(plain), "x");
}

TEST_F(UninstallCleanupFiles, AMissingDataFolderIsDone) {
  auto e = environment();
  e.data_folder_path = [path = outside_.path() / "absent"] {
    return common::Result<fs::path>(path);
  };
  EXPECT_EQ(cleanup_for_uninstall(e), kCleanupDone);
  EXPECT_EQ(entry_removals_, 1);
}

TEST_F(UninstallCleanupFiles, AFileThatCannotBeDeletedStopsTheDeletionThere) {
  fill_data_folder();
  write("credentials.bin", "x");
  // A folder in the place of "preferences.json" is not a file the clean-up can delete.
  fs::remove(file("preferences.json"));
  plant_file(file("preferences.json") / "inner", "x");

  EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDeletionFailed);
  EXPECT_FALSE(exists("credentials.bin"));
  EXPECT_FALSE(exists("credentials-recovery.bin"));
  for (const auto name : {"preferences.json", "preferences-recovery.json", "restore-internet.json",
                          "launcher-error.txt", "staged-update.json"})
    EXPECT_TRUE(exists(name)) << name;
  EXPECT_TRUE(present(dir() / "logs" / "runtime" / "run-1.jsonl"));
  EXPECT_TRUE(present(dir() / "analytics-tovel" / "queue" / "1.json"));
}

TEST_F(UninstallCleanupFiles, LinksInsideAreRemovedNeverFollowed) {
  REQUIRE_LINKS();
  // Outside the data folder: a folder and a file that must survive.
  const fs::path target = outside_.path() / "target";
  plant_file(target / "keep.txt", "keep");
  const fs::path keep_file = outside_.path() / "keep-file.txt";
  plant_file(keep_file, "keep");

  struct Case {
    const char* name;
    std::function<void()> plant;
    bool folder_stays;
  };
  const std::vector<Case> cases = {
      // Links inside the app's folders: the folders go, the links with them, the targets stay.
      {"links inside logs",
       [&] {
         plant_file(dir() / "logs" / "runtime" / "run-1.jsonl", "{}");
         ASSERT_TRUE(plant_link(target, dir() / "logs" / "runtime" / "dir-link", true));
         ASSERT_TRUE(plant_link(keep_file, dir() / "logs" / "file-link", false));
         ASSERT_TRUE(plant_link(target, dir() / "analytics-tovel", true));
       },
       // "analytics-tovel" is a link: left alone, so the folder stays.
       true},
      {"logs is a link to a folder", [&] { ASSERT_TRUE(plant_link(target, dir() / "logs", true)); },
       true},
      {"logs is a plain file", [&] { plant_file(dir() / "logs", "x"); }, true},
      {"a data file is a link",
       [&] { ASSERT_TRUE(plant_link(keep_file, file("staged-update.json"), false)); }, false},
      {"another entry", [&] { plant_file(dir() / "analytics-tovel-qa" / "1.json", "{}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recreate_data_folder();
    write("preferences.json", "{}");
    c.plant();
    EXPECT_EQ(cleanup_for_uninstall(environment()), kCleanupDone);
    EXPECT_FALSE(exists("preferences.json"));
    EXPECT_FALSE(present(dir() / "logs" / "runtime"));
    EXPECT_EQ(present(dir()), c.folder_stays);
    EXPECT_EQ(file_text(target / "keep.txt"), "keep");
    EXPECT_EQ(file_text(keep_file), "keep");
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
}

}  // namespace
}  // namespace ovrim::host
