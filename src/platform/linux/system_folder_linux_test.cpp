/*
 * Exercises the folder walk on real temporary folders. One test creates two levels under several
 * umasks and compares the resulting modes. The other builds one unacceptable entry per case,
 * always asks for a/b below a fresh base, and expects the same refusal code whatever the reason.
 */
#include "platform/linux/system_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would show its own mode rather than its target's; 07777 drops the file
// type bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(OwnedFolder, NewFoldersGetExactlyTheirModeWhateverTheUmask) {
  // Mask 077 is the telling one: mkdir alone would turn 0755 into 0700, and the folder has to be
  // given its mode afterwards.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    testing::TempFolder base;
    // The umask belongs to the whole process, so it is put back before the assertions, which may
    // leave the test early.
    const mode_t old = ::umask(mask);
    const auto made = ensure_owned_folder(base.path(), base.path() / "a" / "b", 0755);
    ::umask(old);
    ASSERT_TRUE(made) << made.code();
    EXPECT_EQ(mode_of(base.path() / "a"), 0755u) << mask;
    EXPECT_EQ(mode_of(base.path() / "a" / "b"), 0755u) << mask;
    // Asking for 0700 on a folder that has 0755 still succeeds, because the mode applies to new
    // folders and existing ones are judged by owner and write bits.
    EXPECT_TRUE(ensure_owned_folder(base.path(), base.path() / "a" / "b", 0700)) << "existing";
  }
}

TEST(OwnedFolder, RefusesWhatAnotherUserCouldHaveChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> make;  // something at base/a (and base/a/b)
  };
  const Case cases[] = {
      {"a folder writable by everyone",
       [](const fs::path& base) {
         fs::create_directory(base / "a");
         ::chmod((base / "a").c_str(), 0777);
       }},
      {"a folder writable by its group",
       [](const fs::path& base) {
         // Mode 0775 differs from the accepted 0755 by the group write bit alone. It is set with
         // chmod because the umask could remove that bit at creation.
         fs::create_directory(base / "a");
         ::chmod((base / "a").c_str(), 0775);
       }},
      {"a folder of another user",
       [](const fs::path& base) {
         fs::create_directory(base / "a");
         ::chmod((base / "a").c_str(), 0755);
         if (::chown((base / "a").c_str(), 1000, 1000) != 0) ADD_FAILURE() << "chown";
       }},
      {"a link to a good folder on the way",
       [](const fs::path& base) {
         // The target and its b would pass every check, so it is the link itself that causes the
         // refusal.
         fs::create_directory(base / "real");
         fs::create_directory(base / "real" / "b");
         fs::create_directory_symlink(base / "real", base / "a");
       }},
      {"a link as the last folder",
       [](const fs::path& base) {
         fs::create_directory(base / "a");
         fs::create_directory(base / "real");
         fs::create_directory_symlink(base / "real", base / "a" / "b");
       }},
      {"a file in the folder's place",
       [](const fs::path& base) {
         // Opening a file as a folder fails with ENOTDIR rather than ENOENT, so no attempt is made
         // to create b.
         fs::create_directory(base / "a");
         std::ofstream(base / "a" / "b") << "x";
       }},
  };
  for (const auto& c : cases) {
    testing::TempFolder base;
    c.make(base.path());
    const auto made = ensure_owned_folder(base.path(), base.path() / "a" / "b", 0755);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.code(), "permissionDenied") << c.name;
  }
  testing::TempFolder base;
  // The path normalises to a sibling of the base, and its leading ".." is refused before anything
  // is created.
  EXPECT_FALSE(ensure_owned_folder(base.path(), base.path() / ".." / "elsewhere", 0755));
}

}  // namespace
}  // namespace ovrim::platform::linux_impl
