#pragma once
// Test fixture: a fresh plain folder, and inside it a protected "routing" folder as the service
// makes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/uuid.hpp"
#include "platform/protected_dir.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::connection::rules_test {

namespace fs = std::filesystem;

class RuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::temp_directory_path() / ("ovrim-rules-" + common::format_uuid(common::new_uuid_v4()));
    ASSERT_TRUE(fs::create_directory(base_));
    routing_ = base_ / "routing";
    const auto made = platform::create_protected_directory(routing_);
    ASSERT_TRUE(fs::is_directory(routing_));
    // Wine keeps its own folder security, so no folder there ever passes the check; everywhere
    // else the folder must be made protected.
    protection_works_ = !platform::testing::running_under_wine();
    if (protection_works_) {
      ASSERT_TRUE(made.ok()) << made.code();
    } else {
      ASSERT_EQ(made.code(), "permissionDenied");
    }
  }

  // For tests that need a folder passing the protection check.
  bool protection_works() const { return protection_works_; }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Writes a file that fails the protection check: in the plain folder (on Windows its owner is
  // the test's account) and writable by everyone (on Linux).
  static void write_unprotected(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  }

  // Sets the modification time an hour back and returns it, so that any rewrite shows.
  static fs::file_time_type age(const fs::path& path) {
    const auto old = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, old);
    return old;
  }

  fs::path base_;
  fs::path routing_;

 private:
  bool protection_works_ = true;
};

#define OVRIM_REQUIRE_PROTECTED_FOLDERS()                                \
  if (!protection_works()) {                                             \
    GTEST_SKIP() << "Wine applies no protected security to new folders"; \
  }

}  // namespace ovrim::connection::rules_test
