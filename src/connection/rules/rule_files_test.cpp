#include "connection/rules/rule_files.hpp"

#include <gtest/gtest.h>

#include "connection/rules/country_ranges.hpp"
#include "connection/rules/rule_folder_fixture.hpp"

namespace ovrim::connection {
namespace {

namespace fs = std::filesystem;

// A literal of its own, so that a change to the shared constant fails these comparisons instead of
// passing along with them.
constexpr std::string_view kEmpty = R"({"rules":[],"version":3})";

class WriteRuleFilesTest : public rules_test::RuleFolderTest {
 protected:
  // The base class goes first because it creates the folder that routing_ names. The query reads
  // exit_answer_ at each call, so a test changes the core's state by assigning that member; left
  // at its default, it lets the writes go ahead.
  void SetUp() override {
    RuleFolderTest::SetUp();
    core_.routing_folder = routing_;
    core_.child.query = [this] { return exit_answer_; };
    core_.record_exited = [this](std::int64_t value) { recorded_.push_back(value); };
    policy_.country_routing = true;
    policy_.sites = {"example.com"};
    policy_.hosts = {"www.example.com"};
    policy_.apps = {"C:\\Apps\\a.exe"};
  }

  fs::path file(std::string_view name) const { return routing_ / name; }

  RunningCore core_;
  CoreExitQuery exit_answer_;
  std::vector<std::int64_t> recorded_;
  pipe::RoutingPolicy policy_;
};

TEST_F(WriteRuleFilesTest, WritesTheThreeFiles) {
  OVRIM_REQUIRE_PROTECTED_FOLDERS();
  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  EXPECT_EQ(read(file("sites.json")),
            R"({"rules":[{"domain":["www.example.com"],"domain_suffix":["example.com"]}],)"
            R"("version":3})");
  EXPECT_EQ(read(file("apps.json")),
            "{\"rules\":[{\"process_path\":[\"C:\\\\Apps\\\\a.exe\"]}],\"version\":3}");
  EXPECT_EQ(read(file("country.json")), country_rule_text(true));

  // The lists stay filled and only the switch changes, so the earlier contents must be replaced by
  // the empty rule set, not left behind.
  policy_.country_routing = false;
  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  for (auto name : {"sites.json", "apps.json", "country.json"}) EXPECT_EQ(read(file(name)), kEmpty);
}

TEST_F(WriteRuleFilesTest, SamePolicyAgainTouchesNoFile) {
  OVRIM_REQUIRE_PROTECTED_FOLDERS();
  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  std::vector<fs::file_time_type> times;
  // Without the step back in time, a rewrite right after the first one could get the same time
  // stamp and go unnoticed.
  for (auto name : {"sites.json", "apps.json", "country.json"}) times.push_back(age(file(name)));

  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  EXPECT_EQ(fs::last_write_time(file("sites.json")), times[0]);
  EXPECT_EQ(fs::last_write_time(file("apps.json")), times[1]);
  EXPECT_EQ(fs::last_write_time(file("country.json")), times[2]);

  // Only the file whose content changes is rewritten.
  policy_.apps.push_back("C:\\Apps\\b.exe");
  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  EXPECT_EQ(fs::last_write_time(file("sites.json")), times[0]);
  EXPECT_NE(fs::last_write_time(file("apps.json")), times[1]);
  EXPECT_EQ(fs::last_write_time(file("country.json")), times[2]);
}

// The empty folder shows that the exit check comes before any write, and the single recorded value
// that the exit was reported once. No protected folder is needed, as the call ends before that
// check.
TEST_F(WriteRuleFilesTest, ExitedCoreIsBusyAndNothingIsWritten) {
  exit_answer_ = {CoreExitQuery::State::kExited, 1};
  const auto status = write_rule_files(core_, policy_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "busy");
  EXPECT_EQ(recorded_, std::vector<std::int64_t>{1});
  EXPECT_TRUE(fs::is_empty(routing_));
}

TEST_F(WriteRuleFilesTest, UnprotectedFolderIsRefused) {
  core_.routing_folder = base_ / "open";
  fs::create_directory(core_.routing_folder);
  fs::permissions(core_.routing_folder, fs::perms::others_write, fs::perm_options::add);
  // Makes sure that the folder really fails the check, so the refusal below has the intended
  // cause.
  ASSERT_FALSE(platform::verify_protected_path(core_.routing_folder).ok());
  const auto status = write_rule_files(core_, policy_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "permissionDenied");
  EXPECT_TRUE(fs::is_empty(core_.routing_folder));
}

TEST_F(WriteRuleFilesTest, RefusedListLeavesEveryFileAsItWas) {
  OVRIM_REQUIRE_PROTECTED_FOLDERS();
  ASSERT_TRUE(write_rule_files(core_, policy_).ok());
  const std::string sites_before = read(file("sites.json"));

  pipe::RoutingPolicy changed = policy_;
  changed.sites = {"example.org"};
  // The old host does not belong to the new site. Left in, it would get the site lists refused
  // first, and the application list would not be what the test exercises.
  changed.hosts.clear();
  // The new sites are valid, but the application list is refused: the running core must not
  // end up with the new sites and the old applications.
  changed.apps = {"c:\\Apps\\a.exe"};  // not in canonical form
  const auto status = write_rule_files(core_, changed);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "invalidConfiguration");
  EXPECT_EQ(read(file("sites.json")), sites_before);

  // With the valid applications back, only the site list can cause the second refusal.
  changed.apps = policy_.apps;
  changed.sites = {"www.example.org"};  // a subdomain is no site
  EXPECT_EQ(write_rule_files(core_, changed).code(), "invalidConfiguration");
  EXPECT_EQ(read(file("sites.json")), sites_before);
}

TEST_F(WriteRuleFilesTest, FileThatCannotBeReplacedStopsTheWrite) {
  OVRIM_REQUIRE_PROTECTED_FOLDERS();
  // A directory in the place of the target file makes the second of the three writes fail, so one
  // file lies before the failure and one after it.
  fs::create_directory(file("apps.json"));
  const auto status = write_rule_files(core_, policy_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "storageUnavailable");
  EXPECT_TRUE(fs::exists(file("sites.json")));  // written before the failure, and kept
  EXPECT_FALSE(fs::exists(file("country.json")));
}

}  // namespace
}  // namespace ovrim::connection
