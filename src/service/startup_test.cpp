/*
 * Runs run_startup_steps against scripted steps that log each call by name, while the files it may
 * remove are real ones in a temporary folder. The fixture seeds that folder and deletes it again.
 * The tests compare the log with the expected order and look at which files are left.
 */
#include "service/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/uuid.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;

struct ScriptedSteps final : StartupSteps {
  fs::path data;
  std::string fail_at;  // the step that fails, with its word after a colon
  bool routing_protected = true;
  int data_dir_calls = 0;
  std::vector<std::string> ran;

  common::Status step(const std::string& name) {
    ran.push_back(name);
    // Searching from position 0 makes this a prefix test, and the colon ends the name. With
    // "data2:invalidConfiguration" the first lookup, "data1", passes and the second returns
    // "invalidConfiguration".
    if (fail_at.rfind(name + ":", 0) == 0)
      return common::make_error(fail_at.substr(name.size() + 1));
    return {};
  }
  common::Status validate_install() override { return step("install"); }
  common::Result<fs::path> data_dir() override {
    // Numbering the lookups tells the two calls apart, in the log and in fail_at.
    const auto s = step("data" + std::to_string(++data_dir_calls));
    if (!s) return s.error();
    return data;
  }
  common::Status create_protected_directory(const fs::path&) override { return step("create"); }
  void start_journal() override { ran.push_back("journal"); }
  // Leaves no entry in `ran`, so the expected orders and counts leave this query out.
  bool is_protected(const fs::path&) override { return routing_protected; }
  void clear_stale_outer_route(const fs::path& routing) override {
    ran.push_back("outer-route:" + routing.filename().string());
  }
  void flush_dns_cache() override { ran.push_back("dns"); }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    steps.data =
        fs::temp_directory_path() / ("ovrim-startup-" + common::format_uuid(common::new_uuid_v4()));
    fs::create_directories(steps.data / "routing");
    for (const char* name : {"exceptions.json", "domains.db", "sites.json"}) {
      std::ofstream(steps.data / "routing" / name) << "x";
    }
  }
  void TearDown() override { fs::remove_all(steps.data); }
  bool exists(const char* name) { return fs::exists(steps.data / "routing" / name); }

  ScriptedSteps steps;
};

TEST_F(StartupTest, RunsTheStepsInOrderAndRemovesLegacyFiles) {
  EXPECT_FALSE(run_startup_steps(steps));
  EXPECT_EQ(steps.ran, (std::vector<std::string>{"install", "data1", "create", "journal", "data2",
                                                 "outer-route:routing", "dns"}));
  EXPECT_FALSE(exists("exceptions.json"));
  EXPECT_FALSE(exists("domains.db"));
  EXPECT_TRUE(exists("sites.json"));
}

TEST_F(StartupTest, LegacyFilesInAnUnprotectedFolderStay) {
  steps.routing_protected = false;
  EXPECT_FALSE(run_startup_steps(steps));
  EXPECT_TRUE(exists("exceptions.json"));
  EXPECT_TRUE(exists("domains.db"));
}

TEST_F(StartupTest, AMissingRoutingFolderIsNoFailure) {
  fs::remove_all(steps.data / "routing");
  EXPECT_FALSE(run_startup_steps(steps));
}

TEST_F(StartupTest, TheFirstFailingStepEndsTheStart) {
  struct Case {
    std::string fail_at;
    std::string word;
    // Includes the failing step, since step() logs before it fails: "data2" comes after install,
    // data1, create and journal, which makes 5.
    std::size_t steps_run;
  };
  const Case cases[] = {
      {"install:permissionDenied", "permissionDenied", 1},
      {"data1:storageUnavailable", "storageUnavailable", 2},
      {"create:permissionDenied", "permissionDenied", 3},
      {"data2:invalidConfiguration", "invalidConfiguration", 5},
  };
  for (const auto& c : cases) {
    // A new script for each case, because the log and the lookup counter add up over a run.
    ScriptedSteps scripted;
    scripted.data = steps.data;
    scripted.fail_at = c.fail_at;
    EXPECT_EQ(run_startup_steps(scripted), c.word) << c.fail_at;
    EXPECT_EQ(scripted.ran.size(), c.steps_run) << c.fail_at;
  }
  // Also holds after the "data2" case, so nothing is removed before the second folder lookup has
  // succeeded.
  EXPECT_TRUE(exists("exceptions.json"));
}

}  // namespace
}  // namespace ovrim::service
