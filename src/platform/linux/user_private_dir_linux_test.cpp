// The Linux stand-in of the user-private folder: mode 0700, owned by the user, never a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_folder.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

class UserPrivateDirLinuxTest : public ::testing::Test {
 protected:
  testing::TempFolder base_;
  // Must stay below base_, since members are initialised in order of declaration.
  const fs::path folder_ = base_.path() / "OvrimVPN";
};

TEST_F(UserPrivateDirLinuxTest, CreatesThePrivateFolderOnceAndAcceptsItAgain) {
  ASSERT_TRUE(create_user_private_directory(folder_).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The file shows that the second call leaves the folder's contents alone.
  std::ofstream(folder_ / "kept") << "x";
  EXPECT_TRUE(create_user_private_directory(folder_).ok());
  EXPECT_TRUE(fs::exists(folder_ / "kept"));
}

TEST_F(UserPrivateDirLinuxTest, RefusesWhatIsNotAPrivateFolder) {
  struct Case {
    const char* name;
    // Puts the unsuitable entry at `folder`; `base` offers room for a link's target. The lambdas
    // capture nothing, which lets them convert to this plain pointer.
    void (*plant)(const fs::path& folder, const fs::path& base);
    const char* code;
  };
  // In each case mkdir finds the name taken, even by the dangling link, so the refusal has to come
  // from the checks that follow.
  const Case cases[] = {
      {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; },
       "permissionDenied"},
      {"a link to a private folder",
       [](const fs::path& f, const fs::path& b) {
         fs::create_directory(b / "elsewhere");
         // The target would pass the checks by itself, which leaves the link as the only reason to
         // refuse.
         fs::permissions(b / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(b / "elsewhere", f);
       },
       "permissionDenied"},
      {"a dangling link",
       [](const fs::path& f, const fs::path& b) { fs::create_symlink(b / "nowhere", f); },
       "permissionDenied"},
      {"a folder others may read",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         // Mode 0750 leaves 050 under the 077 mask.
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "permissionDenied"},
      {"a folder others may write",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         // Mode 0707 leaves 007 under the mask.
         fs::permissions(f, fs::perms::owner_all | fs::perms::others_all);
       },
       "permissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new base for each case, because they all plant their entry under the same name.
    testing::TempFolder base;
    const fs::path folder = base.path() / "OvrimVPN";
    c.plant(folder, base.path());
    const auto status = create_user_private_directory(folder);
    ASSERT_FALSE(status.ok());
    // Comparing the code keeps an unrelated storage error from passing as a refusal.
    EXPECT_EQ(status.code(), c.code);
  }
}

TEST_F(UserPrivateDirLinuxTest, RefusesAFolderOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  // Created the normal way first, so that type and mode are right and only the owner differs
  // afterwards.
  ASSERT_TRUE(create_user_private_directory(folder_).ok());
  // 4103 stands for a foreign user; root and the caller would both be accepted as owners.
  ASSERT_EQ(::chown(folder_.c_str(), 4103, 4103), 0);
  const auto status = create_user_private_directory(folder_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "permissionDenied");
}

TEST_F(UserPrivateDirLinuxTest, OnlyTheLastComponentIsMade) {
  const auto status = create_user_private_directory(base_.path() / "missing" / "OvrimVPN");
  ASSERT_FALSE(status.ok());
  // The missing parent shows up as a failed mkdir, not as a refused folder, hence the other code.
  EXPECT_EQ(status.code(), "storageUnavailable");
  EXPECT_FALSE(fs::exists(base_.path() / "missing"));
}

}  // namespace
}  // namespace ovrim::platform
