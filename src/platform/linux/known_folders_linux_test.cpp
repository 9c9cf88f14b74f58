/*
 * Checks the folder mapping with OVRIM_ROOT set, unset and empty. The variable belongs to the
 * whole process, so each change is wrapped in a guard object that restores it when the scope ends.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/known_folders.hpp"

namespace ovrim::platform {
namespace {

// Sets OVRIM_ROOT for one test and puts the old value back.
class RootEnv {
 public:
  // A null `value` removes the variable. The old text is copied because the pointer from `getenv`
  // may not survive the change.
  explicit RootEnv(const char* value) {
    if (const char* old = ::getenv("OVRIM_ROOT")) old_ = old;
    if (value != nullptr) {
      ::setenv("OVRIM_ROOT", value, 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
  }
  ~RootEnv() {
    if (old_) {
      ::setenv("OVRIM_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("OVRIM_ROOT");
    }
  }

 private:
  // Empty means the variable was not set before, which differs from set to an empty text.
  std::optional<std::string> old_;
};

TEST(KnownFoldersLinux, MapsTheFoldersBelowTheMachineRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "the user folder name is checked for root";
  RootEnv env("/srv/machine");
  EXPECT_EQ(known_folder_path(KnownFolder::kProgramData).value(), "/srv/machine/ProgramData");
  EXPECT_EQ(known_folder_path(KnownFolder::kProgramFiles).value(), "/srv/machine/Program Files");
  EXPECT_EQ(known_folder_path(KnownFolder::kLocalAppData).value(),
            "/srv/machine/Users/root/AppData/Local");
  EXPECT_EQ(known_folder_path(KnownFolder::kRoamingAppData).value(),
            "/srv/machine/Users/root/AppData/Roaming");
  EXPECT_EQ(known_folder_path(KnownFolder::kProfile).value(), "/srv/machine/Users/root");
}

TEST(KnownFoldersLinux, WithoutAMachineRootNoFolderIsKnown) {
  // The cast gives both list elements one type, without which the loop would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    RootEnv env(value);
    const auto result = known_folder_path(KnownFolder::kProgramData);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), "storageUnavailable");
  }
}

}  // namespace
}  // namespace ovrim::platform
