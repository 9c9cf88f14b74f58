/*
 * Pins the exact bytes of the site and application texts, the lists that are refused, and the
 * digest of the application text. Policies come from one helper, and the cases run in loops whose
 * SCOPED_TRACE names the failing one. Since the core reads these files as they are, the expected
 * texts are written out in full instead of being built with the code under test.
 */
#include "connection/rules/rule_sets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/rules/country_ranges.hpp"

namespace ovrim::connection {
namespace {

// Kept apart from kEmptyRuleSet, so that an unintended change to that constant shows up here.
constexpr std::string_view kEmptyRuleText = R"({"rules":[],"version":3})";

pipe::RoutingPolicy policy(bool country, std::vector<std::string> sites,
                           std::vector<std::string> hosts, std::vector<std::string> apps) {
  pipe::RoutingPolicy p;
  p.country_routing = country;
  p.sites = std::move(sites);
  p.hosts = std::move(hosts);
  p.apps = std::move(apps);
  return p;
}

TEST(RuleSets, ExactTexts) {
  const std::string app = "C:\\Program Files\\App\\app.exe";
  // The two escaped bytes are one non-ASCII letter in UTF-8. A hexadecimal escape swallows every
  // hex digit after it, so \xb6 ends here only because a backslash follows.
  const std::string app2 = "D:\\Z\xc3\xb6\\x.exe";
  // Every case names both expected texts, so a policy with only sites must also give the empty
  // application text, and the other way round.
  const struct {
    const char* what;
    pipe::RoutingPolicy policy;
    std::string_view sites;
    std::string_view apps;
  } cases[] = {
      {"country routing off: every list ignored",
       policy(false, {"example.com"}, {"www.example.com"}, {app}), kEmptyRuleText, kEmptyRuleText},
      {"one site, no hosts", policy(true, {"example.com"}, {}, {}),
       R"({"rules":[{"domain":[],"domain_suffix":["example.com"]}],"version":3})", kEmptyRuleText},
      {"sites and hosts in policy order",
       policy(true, {"example.org", "example.com"}, {"www.example.com", "a.example.org"}, {}),
       R"({"rules":[{"domain":["www.example.com","a.example.org"],)"
       R"("domain_suffix":["example.org","example.com"]}],"version":3})",
       kEmptyRuleText},
      {"applications, backslashes escaped, UTF-8 kept", policy(true, {}, {}, {app, app2}),
       kEmptyRuleText,
       "{\"rules\":[{\"process_path\":[\"C:\\\\Program Files\\\\App\\\\app.exe\","
       "\"D:\\\\Z\xc3\xb6\\\\x.exe\"]}],\"version\":3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sites = build_sites_rule_set(c.policy);
    ASSERT_TRUE(sites.ok());
    EXPECT_EQ(*sites, c.sites);
    const auto apps = build_apps_rule_set(c.policy);
    ASSERT_TRUE(apps.ok());
    EXPECT_EQ(*apps, c.apps);
  }
}

// All lists are valid and filled, which leaves the switch as the only reason for the empty texts.
TEST(RuleSets, CountryRoutingOffGivesThreeEmptyFiles) {
  const auto p = policy(false, {"example.com"}, {"www.example.com"}, {"C:\\a\\b.exe"});
  EXPECT_EQ(*build_sites_rule_set(p), kEmptyRuleText);
  EXPECT_EQ(*build_apps_rule_set(p), kEmptyRuleText);
  EXPECT_EQ(country_rule_text(p.country_routing), kEmptyRuleText);
}

TEST(RuleSets, ListsAreCheckedWhateverTheFlag) {
  for (bool country : {false, true}) {
    SCOPED_TRACE(country);
    // A subdomain is not accepted as a site; the next case has a host without the site it belongs
    // to.
    const auto bad_site = build_sites_rule_set(policy(country, {"www.example.com"}, {}, {}));
    ASSERT_FALSE(bad_site.ok());
    EXPECT_EQ(bad_site.code(), "invalidConfiguration");
    const auto orphan_host = build_sites_rule_set(policy(country, {}, {"www.example.com"}, {}));
    ASSERT_FALSE(orphan_host.ok());
    EXPECT_EQ(orphan_host.code(), "invalidConfiguration");

    std::vector<std::string> many;
    // These paths are valid and distinct, numbered 0 to 64, so their count of 65 is the only
    // ground for refusal.
    for (int i = 0; i < 65; ++i) many.push_back("C:\\Apps\\" + std::to_string(i) + ".exe");
    const std::vector<std::string> refused_lists[] = {
        {"c:\\x.exe"},                     // not in canonical form (lower-case drive)
        {"C:\\A\\x.exe", "C:\\a\\X.EXE"},  // equal ignoring letter case
        {"C:\\Windows\\notepad.exe"},      // a system program
        many,                              // 65 entries
    };
    for (const auto& apps : refused_lists) {
      SCOPED_TRACE(apps.front());
      const auto bad_apps = build_apps_rule_set(policy(country, {}, {}, apps));
      ASSERT_FALSE(bad_apps.ok());
      EXPECT_EQ(bad_apps.code(), "invalidConfiguration");
    }
    // One entry fewer gives exactly 64, the longest list that is accepted, whichever way the
    // switch stands.
    many.pop_back();
    EXPECT_TRUE(build_apps_rule_set(policy(country, {}, {}, many)).ok()) << "64 entries";
  }
}

TEST(RuleSets, AppsDigestIsTheSha256OfTheFileText) {
  // Digests computed independently over the exact texts.
  EXPECT_EQ(*apps_rule_digest(policy(false, {}, {}, {"C:\\Program Files\\App\\app.exe"})),
            "3dde067b4794b54bd097362f368dd559db9464cb6b9cf23dac3ff77ff57808d2");
  // The same list as above with the switch on. The digest must differ, because the text now holds
  // the rule instead of the empty set.
  EXPECT_EQ(*apps_rule_digest(policy(true, {}, {}, {"C:\\Program Files\\App\\app.exe"})),
            "7e247b7f1a33adffdc489035fd77b58adabe58d5493d983f04db6cfa1c0520ff");
  // A bare file name is not a canonical path. The builder's refusal must come through the digest
  // function with its code unchanged.
  const auto refused = apps_rule_digest(policy(true, {}, {}, {"x.exe"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), "invalidConfiguration");
}

}  // namespace
}  // namespace ovrim::connection
