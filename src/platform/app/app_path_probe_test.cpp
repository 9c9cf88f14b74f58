// The probe's contract, run by both implementations: Windows (under Wine) on the system's own
// temporary folder, Linux on a simulated machine root.

#include "platform/app/app_path_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"

#ifndef _WIN32
#include "platform/http/test_support/scoped_env.hpp"
#endif

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

// The final form without "\\?\", for comparing with the text a test built.
std::string plain(std::string text) {
  // The prefix is four characters: "\\?\C:\Tools" becomes "C:\Tools". Other text passes through
  // unchanged.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

class AppPathProbeTest : public ::testing::Test {
 protected:
  // The Windows path text of a file below the test's folder.
  std::string text_of(const fs::path& file) const {
#ifdef _WIN32
    // Links in the temporary folder's path are resolved here, because the probe reports the final
    // form. The weak variant also accepts files that are missing, as one test needs.
    return path_text(fs::weakly_canonical(file));
#else
    // The root stands for drive C:, so only the part below it is kept: root/Tools/App One gives
    // C:\Tools\App One.
    std::string text = "C:";
    for (const auto& part : file.lexically_relative(root_.path())) text += "\\" + path_text(part);
    return text;
#endif
  }

  fs::path folder() const { return root_.path(); }

  testing::MachineRoot root_;
};

TEST_F(AppPathProbeTest, FoldersAndFilesGiveTheirFinalFormAndAttributes) {
  const fs::path app = folder() / "Tools" / "App One";
  fs::create_directories(app);
  std::ofstream(app / "one.exe") << "MZ";

  auto file = resolve_final_path(text_of(app / "one.exe"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(plain(file->final_path), text_of(app / "one.exe"));
  EXPECT_EQ(file->attributes & kFileAttributeDirectory, 0u);
  EXPECT_EQ(file->attributes & kFileAttributeReparsePoint, 0u);

  auto dir = resolve_final_path(text_of(app));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(plain(dir->final_path), text_of(app));
  EXPECT_NE(dir->attributes & kFileAttributeDirectory, 0u);
}

TEST_F(AppPathProbeTest, MissingPathsAreNotFound) {
  EXPECT_FALSE(resolve_final_path(text_of(folder() / "absent.exe")).has_value());
  // Here the parent folder is missing too, not just the file.
  EXPECT_FALSE(resolve_final_path(text_of(folder() / "absent" / "x.exe")).has_value());
}

TEST_F(AppPathProbeTest, OwnExecutableIsAWindowsPathOfThisProgram) {
  const auto own = own_executable_text();
  ASSERT_TRUE(own.has_value());
  // Makes the substr() below valid, as it throws when its start lies past the end; "C:\x" is the
  // shortest path accepted.
  ASSERT_GE(own->size(), 4u);
  EXPECT_EQ(own->substr(1, 2), ":\\");
  // Tied to the name of the test program, so renaming that target breaks this check.
  EXPECT_NE(own->find("platform_app_tests"), std::string::npos) << *own;
}

#ifndef _WIN32
TEST_F(AppPathProbeTest, StandInFollowsLinksInsideTheRootOnly) {
  const fs::path real = folder() / "Real";
  fs::create_directories(real);
  std::ofstream(real / "app.exe") << "MZ";
  fs::create_directory_symlink(real, folder() / "Link");
  // A lower-case drive letter and forward slashes are accepted, while the result has "C:",
  // backslashes and the link replaced by its target.
  auto through = resolve_final_path("c:/Link/app.exe");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->final_path, "\\\\?\\C:\\Real\\app.exe");

  const testing::TempFolder outside;
  std::ofstream(outside.path() / "away.exe") << "MZ";
  // The target exists, so it is its place outside the root that makes the lookup fail.
  fs::create_symlink(outside.path() / "away.exe", folder() / "away.exe");
  EXPECT_FALSE(resolve_final_path("C:\\away.exe").has_value());
  // Only drive C: is mapped to the root.
  EXPECT_FALSE(resolve_final_path("D:\\Real\\app.exe").has_value());
  EXPECT_FALSE(resolve_final_path("C:Real\\app.exe").has_value());
}

TEST_F(AppPathProbeTest, StandInOwnProgramOutsideTheRootRunsFromTheInstallationFolder) {
  // The test program lies outside the simulated root, so it keeps its file name and gets the
  // installation folder in front.
  const auto own = own_executable_text();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, "C:\\Program Files\\OvrimVPN\\platform_app_tests");
}

TEST_F(AppPathProbeTest, SystemRootMustBeWellFormedText) {
  http::test_support::ScopedEnv env;
  env.set("SystemRoot", "C:\\Windows");
  EXPECT_EQ(system_root_variable(), std::optional<std::string>("C:\\Windows"));
  // The three bytes encode U+D800, which well-formed UTF-8 does not allow.
  env.set("SystemRoot", "C:\\\xED\xA0\x80");  // an unpaired surrogate
  EXPECT_FALSE(system_root_variable().has_value());
  env.set("SystemRoot", std::nullopt);
  EXPECT_FALSE(system_root_variable().has_value());
}
#else
TEST_F(AppPathProbeTest, SystemRootNamesAFolder) {
  const auto root = system_root_variable();
  ASSERT_TRUE(root.has_value());
  // The drive letter is left open, since Windows need not be on C:.
  EXPECT_EQ(root->substr(1, 2), ":\\");
}
#endif

}  // namespace
}  // namespace ovrim::platform
