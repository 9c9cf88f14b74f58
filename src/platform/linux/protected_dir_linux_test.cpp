// The Linux stand-in's protection rule: owner uid 0, no group or other write bits, no link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/protected_dir.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder and a helper for making folders with a chosen mode and
// owner.
class ProtectedDirLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving files to other owners and creating root-owned ones takes root. A skip in SetUp also
    // keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the protection rule needs root";
  }
  fs::path make_dir(const char* name, mode_t mode, uid_t owner = 0) {
    const fs::path p = base_ / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    // The mode is set separately because mkdir takes the umask's bits out of the mode it is given.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p;
  }
  testing::TempFolder folder_;
  // Refers into folder_, so it must be declared after it: members are initialised in order of
  // declaration.
  const fs::path& base_ = folder_.path();
};

TEST_F(ProtectedDirLinuxTest, NewFolderIsRootOwnedWithMode0700) {
  // With no umask, the mode found below comes from create_protected_directory alone. The old mask
  // is restored before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(0);
  const fs::path folder = base_ / "data";
  const auto status = create_protected_directory(folder);
  ::umask(old_mask);
  ASSERT_TRUE(status.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(verify_protected_path(folder).ok());
  EXPECT_TRUE(create_protected_directory(folder).ok()) << "an existing protected folder";
}

// Both functions must give the same verdict for each row. The folder already exists when
// create_protected_directory is called, so this also covers its path for existing folders.
TEST_F(ProtectedDirLinuxTest, CheckTable) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool accepted;
  };
  // 0703 gives others write permission without read, and 01777 shows that the sticky bit doesn't
  // make up for world write access. The foreign owner fails although its mode is the strictest.
  const Case cases[] = {
      {"plain-0700", 0700, 0, true},
      {"read-for-all", 0755, 0, true},
      {"group-writable", 0770, 0, false},
      {"other-writable", 0703, 0, false},
      {"sticky-world-writable", 01777, 0, false},
      {"foreign-owner", 0700, 1000, false},
  };
  for (const auto& c : cases) {
    const fs::path p = make_dir(c.name, c.mode, c.owner);
    EXPECT_EQ(verify_protected_path(p).ok(), c.accepted) << c.name;
    const auto created = create_protected_directory(p);
    EXPECT_EQ(created.ok(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(created.code(), "permissionDenied") << c.name;
    }
  }
}

// The target would pass, so a refusal can only come from the link. The two functions notice it
// separately, one on the opened object and the other through lstat.
TEST_F(ProtectedDirLinuxTest, ALinkToAProtectedFolderIsRefused) {
  const fs::path target = make_dir("target", 0700);
  const fs::path link = base_ / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_EQ(verify_protected_path(link).code(), "permissionDenied");
  EXPECT_EQ(create_protected_directory(link).code(), "permissionDenied");
  // The target itself is fine.
  EXPECT_TRUE(verify_protected_path(target).ok());
}

// The check isn't limited to folders. From 0755 to 0757 only the write bit for others is added,
// and that alone changes the verdict.
TEST_F(ProtectedDirLinuxTest, AProtectedFileIsAcceptedAndAWritableOneIsNot) {
  const fs::path file = base_ / "tormane";
  std::ofstream(file) << "x";
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  EXPECT_TRUE(verify_protected_path(file).ok());
  ASSERT_EQ(::chmod(file.c_str(), 0757), 0);
  EXPECT_EQ(verify_protected_path(file).code(), "permissionDenied");
}

}  // namespace
}  // namespace ovrim::platform
