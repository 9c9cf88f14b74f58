/*
 * Checks that the product folders follow OVRIM_ROOT and that overlong or malformed roots are
 * refused. Each case sets the variable through RootVariable, whose scope must enclose the calls
 * under test. The length cases sit right at the limit, to show that it counts UTF-16 units and not
 * bytes.
 */
#include "platform/product_folders.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace ovrim::platform {
namespace {

// Sets OVRIM_ROOT for one test and puts the earlier value back.
class RootVariable {
 public:
  explicit RootVariable(const std::string& value) {
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = ::getenv("OVRIM_ROOT")) old_ = old;
    ::setenv("OVRIM_ROOT", value.c_str(), 1);
  }
  ~RootVariable() {
    if (old_) {
      ::setenv("OVRIM_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
  }

 private:
  // Empty if the variable was not set before; the destructor then unsets it instead of leaving an
  // empty value.
  std::optional<std::string> old_;
};

TEST(ProductFoldersTest, BothFoldersSitInTheirKnownFolders) {
  RootVariable root("/machine");
  EXPECT_EQ(*install_dir(), std::filesystem::path("/machine/Program Files/OvrimVPN"));
  EXPECT_EQ(*service_data_dir(), std::filesystem::path("/machine/ProgramData/OvrimVPN"));
}

TEST(ProductFoldersTest, KnownFolderTextIsBoundedInUtf16Units) {
  // "/Program Files" and "/ProgramData" follow the root; a two-byte character is one unit.
  const std::string files_suffix = "/Program Files";
  // Root and suffix together come to exactly kMaxKnownFolderUnits.
  const std::string root_at_limit(kMaxKnownFolderUnits - files_suffix.size(), 'a');
  {
    RootVariable root(root_at_limit);
    EXPECT_TRUE(install_dir().ok());
  }
  {
    // One unit over the limit.
    RootVariable root(root_at_limit + "a");
    EXPECT_EQ(install_dir().code(), "invalidConfiguration");
  }
  {
    // One 'a' fewer makes room for the two-byte character: the path is one byte over the limit but
    // exactly at it in units.
    std::string two_byte_root(kMaxKnownFolderUnits - files_suffix.size() - 1, 'a');
    RootVariable root(two_byte_root + "\xC3\xA9");
    EXPECT_TRUE(install_dir().ok());
  }
  {
    // 0xC3 opens a two-byte sequence that never gets its second byte, so the text is not valid
    // UTF-8.
    RootVariable root("/bad\xC3");
    EXPECT_EQ(install_dir().code(), "invalidConfiguration");
    EXPECT_EQ(service_data_dir().code(), "invalidConfiguration");
    EXPECT_EQ(profile_folder().code(), "invalidConfiguration");
  }
  {
    RootVariable root("");
    EXPECT_EQ(install_dir().code(), "storageUnavailable");
    EXPECT_EQ(profile_folder().code(), "storageUnavailable");
  }
}

}  // namespace
}  // namespace ovrim::platform
