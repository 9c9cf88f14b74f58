#pragma once
// Test support: the uninstall clean-up over a test's own data folder, with the launch-at-login
// entry's removal recorded (and made to fail on request) and a folder outside the data folder
// for what links point to.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "host/cleanup/uninstall_cleanup.hpp"
#include "platform/testing/planted_files.hpp"
#include "platform/testing/temp_folder.hpp"
#include "platform/user_private_dir.hpp"

namespace ovrim::host::testing {

// The data folder's own files, in the order the clean-up deletes them.
inline constexpr std::array<std::string_view, 7> kCleanupFiles = {
    "credentials.bin",           "credentials-recovery.bin", "preferences.json",
    "preferences-recovery.json", "restore-internet.json",    "launcher-error.txt",
    "staged-update.json"};

// `Base` is a data folder fixture (DataFolderTest or one built on it).
template <class Base>
class CleanupTest : public Base {
 protected:
  CleanupEnvironment environment() {
    CleanupEnvironment e;
    e.folder = &this->folder_;
    e.remove_launch_at_login = [this]() -> common::Status {
      if (on_entry_removal_) on_entry_removal_();
      ++entry_removals_;
      if (!entry_removal_fails_) return {};
      return common::make_error("storageUnavailable");
    };
    e.data_folder_path = [path = this->dir()] {
      return common::Result<std::filesystem::path>(path);
    };
    return e;
  }

  // Every data file but the credentials, and the app's folders, with content.
  void fill_data_folder() {
    for (const auto name : kCleanupFiles) {
      if (name != "credentials.bin") this->write(name, "x");
    }
    platform::testing::plant_file(this->dir() / "logs" / "runtime" / "run-1.jsonl", "{}");
    platform::testing::plant_file(this->dir() / "analytics-tovel" / "queue" / "1.json", "{}");
  }

  // The data folder again after a clean-up removed it, private to the user as the app makes it.
  void recreate_data_folder() {
    ASSERT_TRUE(platform::create_user_private_directory(this->dir()).ok());
  }

  // Whether this system makes links a program sees as links: always on Linux; on Windows only
  // with the right to make them, and never under Wine.
  bool links_usable() {
    const bool made =
        platform::testing::plant_link(outside_.path(), this->local_.path() / "probe", true);
    std::error_code ignored;
    std::filesystem::remove(this->local_.path() / "probe", ignored);
    return made;
  }

  std::function<void()> on_entry_removal_;
  int entry_removals_ = 0;
  bool entry_removal_fails_ = false;
  platform::testing::TempFolder outside_;
};

}  // namespace ovrim::host::testing
