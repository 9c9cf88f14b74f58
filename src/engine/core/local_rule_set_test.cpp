/*
 * Checks the rule reader and matcher, the file-backed rule set and the registry's overrides. The
 * matcher tests parse literal JSON and ask about hand-made flows. The file tests write a rule file
 * into a temporary folder and mostly call `poll` directly, so their results do not depend on
 * timing; one test starts the real watcher and waits for its notice.
 */
#include "engine/core/local_rule_set.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace {

FlowMetadata to_name(std::string name) {
  FlowMetadata f;
  f.destination = Destination::name(std::move(name), 443);
  return f;
}

FlowMetadata to_address(const char* ip) {
  FlowMetadata f;
  f.destination = Destination::address(*common::parse_ip(ip), 443);
  return f;
}

TEST(HeadlessRules, MatchesNamesAddressesAndPrograms) {
  auto rules = HeadlessRules::read_source(
      R"({"rules":[{"domain":["host.example.org"],"domain_suffix":["example.com",".sub.test"]},)"
      R"({"ip_cidr":["203.0.113.0/24","2001:db8::/32"]},{"process_path":["c:\\apps\\game.exe"]}],)"
      R"("version":3})");
  ASSERT_TRUE(rules) << rules.error().text();
  const std::vector<std::pair<std::string, bool>> names = {
      {"example.com", true},      {"www.Example.COM.", true}, {"badexample.com", false},
      {"host.example.org", true}, {"example.org", false},     {"a.sub.test", true},
      {"sub.test", false},
  };
  for (const auto& [name, expected] : names) {
    auto flow = to_name(name);
    EXPECT_EQ(rules->match(flow), expected) << name;
  }
  auto inside = to_address("203.0.113.9");
  auto v6 = to_address("2001:db8::5");
  auto outside = to_address("198.51.100.1");
  EXPECT_TRUE(rules->match(inside));
  EXPECT_TRUE(rules->match(v6));
  EXPECT_FALSE(rules->match(outside));
  // The address lies outside both prefixes, so only the program path can make this flow match. The
  // raw JSON's doubled backslashes are undone by the JSON reader, which leaves the same path as
  // the C++ literal here.
  FlowMetadata app = to_address("198.51.100.1");
  app.process_path = "c:\\apps\\game.exe";
  EXPECT_TRUE(rules->match(app));
  const auto meta = rules->metadata();
  EXPECT_TRUE(meta.contains_process_rule && meta.contains_ip_cidr_rule &&
              meta.contains_domain_rule);
  ASSERT_TRUE(rules->ip_set());
  EXPECT_TRUE(rules->ip_set()->contains(*common::parse_ip("203.0.113.200")));
}

// A rule whose lists are all empty must not turn into one that matches every flow.
TEST(HeadlessRules, TheServicesEmptyFormsMatchNothing) {
  for (const char* text : {R"({"rules":[],"version":3})",
                           R"({"rules":[{"domain":[],"domain_suffix":[]}],"version":3})"}) {
    auto rules = HeadlessRules::read_source(text);
    ASSERT_TRUE(rules) << text;
    auto flow = to_name("example.com");
    EXPECT_FALSE(rules->match(flow));
  }
}

// Refused here are versions 4 and 0, a missing version and one given as text, an unknown key at
// either level, an IPv4 prefix longer than 32 bits, a document that is not an object, and empty
// text.
TEST(HeadlessRules, RefusesOtherFormats) {
  for (const char* text :
       {R"({"rules":[],"version":4})", R"({"rules":[],"version":0})", R"({"rules":[]})",
        R"({"rules":[{"domain_regex":["x"]}],"version":3})",
        R"({"rules":[{"ip_cidr":["10.0.0.0/40"]}],"version":3})",
        R"({"rules":[],"version":3,"extra":1})", R"({"rules":[],"version":"3"})", "[]", ""}) {
    EXPECT_FALSE(HeadlessRules::read_source(text)) << text;
  }
}

class LocalRuleSetTest : public ::testing::Test {
 protected:
  // The context is built on the runtime, so the runtime is declared first and destroyed last.
  Runtime runtime;
  Context ctx{runtime};
  test::TempFolder folder;

  std::shared_ptr<LocalRuleSet> make(std::string_view text,
                                     std::chrono::milliseconds poll = kRuleFilePollInterval) {
    // `create` uses only the tag and the path; type and format are filled in as a real
    // configuration would have them.
    RuleSetOptions o;
    o.type = "local";
    o.tag = "sites";
    o.format = "source";
    o.path = test::write_file(folder, "sites.json", text).string();
    auto set = LocalRuleSet::create(ctx, o, poll);
    EXPECT_TRUE(set) << (set ? "" : set.error().text());
    return set ? *set : nullptr;
  }
  // Rewrites the file with a time stamp that differs from the last one for sure.
  void rewrite(std::string_view text) {
    const auto p = test::write_file(folder, "sites.json", text);
    // The growing offset keeps stamps apart even when two rewrites fall within one tick of the
    // file clock: the first adds one second, the second two.
    std::filesystem::last_write_time(
        p, std::filesystem::last_write_time(p) + std::chrono::seconds(++bumps_));
  }
  bool matches(RuleSet& set, const char* name) {
    // A new flow for every question, so nothing remembered in a flow from earlier rules can affect
    // the answer.
    auto flow = to_name(name);
    return set.match(flow);
  }

 private:
  int bumps_ = 0;
};

// The two samples share no name, so a match tells which of them is in force.
constexpr std::string_view kExample =
    R"({"rules":[{"domain_suffix":["example.com"]}],"version":3})";
constexpr std::string_view kOther = R"({"rules":[{"domain_suffix":["other.org"]}],"version":3})";

// Follows one set through an accepted change, two refused ones and a recovery. The notice count
// must rise only with accepted rules: 1 after the first change, still 1 after both broken files, 2
// at the end.
TEST_F(LocalRuleSetTest, NewRulesCountOnlyAfterTheReaderAcceptedThem) {
  auto set = make(kExample);
  ASSERT_TRUE(set);
  int notices = 0;
  set->register_update_callback([&] { ++notices; });
  EXPECT_TRUE(matches(*set, "www.example.com"));

  EXPECT_FALSE(set->poll()) << "an unchanged file is not read again";
  rewrite(kOther);
  EXPECT_TRUE(set->poll());
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(matches(*set, "www.example.com"));
  EXPECT_TRUE(matches(*set, "other.org"));

  // A broken file, half written or not JSON of the format, keeps the rules in force.
  for (std::string_view broken : {std::string_view(R"({"rules":[{"domain_suffix":[)"),
                                  std::string_view(R"({"rules":[],"version":9})")}) {
    rewrite(broken);
    EXPECT_FALSE(set->poll());
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(matches(*set, "other.org"));
  }
  rewrite(kExample);
  EXPECT_TRUE(set->poll());
  EXPECT_EQ(notices, 2);
  EXPECT_TRUE(matches(*set, "example.com"));
}

// With the file gone, `poll` fails at the stamp and returns before touching the rules.
TEST_F(LocalRuleSetTest, AFileRemovedForAMomentKeepsTheRules) {
  auto set = make(kExample);
  ASSERT_TRUE(set);
  std::filesystem::remove(folder.path() / "sites.json");
  EXPECT_FALSE(set->poll());
  EXPECT_TRUE(matches(*set, "example.com"));
}

// The first case fails because there is no file, the second because "{" is not complete JSON.
TEST_F(LocalRuleSetTest, CreationNeedsAReadableValidFile) {
  RuleSetOptions o;
  o.tag = "apps";
  o.path = (folder.path() / "missing.json").string();
  EXPECT_FALSE(LocalRuleSet::create(ctx, o));
  o.path = test::write_file(folder, "bad.json", "{").string();
  EXPECT_FALSE(LocalRuleSet::create(ctx, o));
}

// Polls every 10 ms instead of every second to keep the test short. A poll may catch the file half
// written; that text is refused and a later poll reads the finished one.
TEST_F(LocalRuleSetTest, TheStartedWatcherNotifiesOnItsOwn) {
  auto set = make(kExample, std::chrono::milliseconds(10));
  ASSERT_TRUE(set);
  std::mutex m;
  std::condition_variable cv;
  bool notified = false;
  set->register_update_callback([&] {
    std::lock_guard lock(m);
    notified = true;
    cv.notify_all();
  });
  ASSERT_TRUE(set->start());
  rewrite(kOther);
  std::unique_lock lock(m);
  // The flag is checked before waiting, so a notice that came before this line is not lost.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return notified; }));
  lock.unlock();
  EXPECT_TRUE(matches(*set, "other.org"));
  EXPECT_TRUE(set->close());
}

// The path names no file, so creation can succeed only through the override; the tag "country" has
// none and fails on the same path.
TEST_F(LocalRuleSetTest, RegistryUsesAnOverrideForItsTag) {
  RuleSetRegistry registry;
  int built = 0;
  registry.override_tag(
      "sites", [&](Context&, const RuleSetOptions& o) -> Outcome<std::shared_ptr<RuleSet>> {
        ++built;
        RuleSetOptions inline_options = o;
        return std::shared_ptr<RuleSet>(new InlineRuleSet(inline_options));
      });
  RuleSetOptions o;
  o.type = "local";
  o.tag = "sites";
  o.path = (folder.path() / "missing.json").string();
  auto set = registry.create(ctx, o);
  ASSERT_TRUE(set);
  EXPECT_EQ(built, 1);
  ASSERT_TRUE(registry.add(*set));
  EXPECT_FALSE(registry.add(*set)) << "a tag is held once";
  EXPECT_EQ(registry.find("sites"), *set);
  o.tag = "country";
  EXPECT_FALSE(registry.create(ctx, o)) << "without an override the missing file counts";
}

}  // namespace
}  // namespace ovrim::engine
