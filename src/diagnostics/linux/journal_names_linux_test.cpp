/*
 * Checks where the log folder and its subfolders lie when OVRIM_ROOT is set, and that there is no
 * log folder when it is unset. The variable belongs to the whole process, so each change is undone
 * at the end of its scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "diagnostics/journal_names.hpp"

namespace ovrim::diagnostics::journal_names_linux_test {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old text is copied first, since setenv may invalidate
  // what getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty optional means the variable was unset before, which differs from set but empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogsDirLinuxTest, LogFolderLiesInTheUsersLocalDataFolder) {
  {
    ScopedEnv root("OVRIM_ROOT", "/machine");
    const auto logs = logs_dir();
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(logs->parent_path().filename(), "OvrimVPN");
    EXPECT_EQ(logs->filename(), "logs");
    EXPECT_EQ(logs->parent_path().parent_path().filename(), "Local");
    EXPECT_EQ(runtime_dir(*logs), *logs / "runtime");
    EXPECT_EQ(incidents_dir(runtime_dir(*logs)), *logs / "runtime" / "incidents");
  }
  // The block above has ended, so its value is already restored here.
  ScopedEnv unset("OVRIM_ROOT", nullptr);
  EXPECT_FALSE(logs_dir().has_value());
}

}  // namespace
}  // namespace ovrim::diagnostics::journal_names_linux_test
