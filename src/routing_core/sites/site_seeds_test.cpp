/*
 * Checks which rule files yield names and which are refused, by writing each text to a temporary
 * folder and reading it back through site_seeds. Both limits are tested at the last accepted value
 * and just beyond it.
 */
#include "routing_core/sites/site_seeds.hpp"

#include <gtest/gtest.h>

#include "routing_core/sites/site_test_support.hpp"

namespace ovrim::routing_core {
namespace {

using test::SiteFolder;

TEST(SiteSeeds, KeepsDomainsAndSuffixesWithTheirWwwNamesSorted) {
  SiteFolder folder;
  folder.write(
      R"({"rules":[{"domain":["news.example.org","b.example.com"]},{"domain_suffix":["video.net"]},)"
      R"({"domain":["www.video.net"],"domain_suffix":["shop.co.uk"]}],"version":3,"x":1})");
  auto names = site_seeds(folder.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"b.example.com", "news.example.org", "shop.co.uk",
                                              "video.net", "www.shop.co.uk", "www.video.net"}));
}

TEST(SiteSeeds, MissingListsAndRulesAreEmpty) {
  SiteFolder folder;
  for (const char* text : {R"({"version":3})", R"({"rules":[]})", R"({"rules":[{}]})"}) {
    folder.write(text);
    auto names = site_seeds(folder.path());
    ASSERT_TRUE(names) << text;
    EXPECT_TRUE(names->empty()) << text;
  }
}

TEST(SiteSeeds, RefusesTheWholeFileForOneBadNameOrShape) {
  SiteFolder folder;
  // Several entries pair a good name with a bad one, to show that the good one does not rescue the
  // file.
  const std::vector<std::string> refused = {
      SiteFolder::rules_text({"good.com", "Bad.com"}),
      SiteFolder::rules_text({"good.com"}, {"example.com."}),
      SiteFolder::rules_text({"com"}),
      SiteFolder::rules_text({"co.uk"}),
      SiteFolder::rules_text({"github.io"}),  // a suffix of the list's private section
      SiteFolder::rules_text({"a..example.com"}),
      SiteFolder::rules_text({""}),
      SiteFolder::rules_text({"203.0.113.7"}),
      SiteFolder::rules_text({"unknown-tld.zzzzqq"}),
      R"({"rules":{}})",
      R"({"rules":[["a.com"]]})",
      R"({"rules":[{"domain":"a.com"}]})",
      R"({"rules":[{"domain":[1]}]})",
      R"([])",
      R"(not json)",
  };
  for (const auto& text : refused) {
    folder.write(text);
    EXPECT_FALSE(site_seeds(folder.path())) << text;
  }
  // The counterpart of the refused private suffix: one label more makes a registrable name.
  folder.write(SiteFolder::rules_text({"user.github.io"}));
  EXPECT_TRUE(site_seeds(folder.path()));
}

TEST(SiteSeeds, NameCountLimitCountsTheWwwNames) {
  SiteFolder folder;
  auto suffixes = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back(std::string("site").append(std::to_string(i)) + ".com");
    return out;
  };
  // Each suffix yields two names, so 96 of them reach the limit of 192 exactly.
  folder.write_rules({}, suffixes(96));
  auto names = site_seeds(folder.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), kMaxSiteNames);
  folder.write_rules({}, suffixes(97));
  EXPECT_FALSE(site_seeds(folder.path()));
  // Repeated names count once.
  auto twice = suffixes(96);
  folder.write_rules({"site0.com", "www.site1.com"}, twice);
  EXPECT_TRUE(site_seeds(folder.path()));
}

TEST(SiteSeeds, FileSizeLimit) {
  SiteFolder folder;
  std::string text = SiteFolder::rules_text({"example.com"});
  // JSON allows spaces after the document, so padding changes only the size: the first file is
  // exactly at the limit, the second one byte over.
  const std::size_t pad = kSiteFileMaxBytes - text.size();
  folder.write(text + std::string(pad, ' '));
  EXPECT_TRUE(site_seeds(folder.path()));
  folder.write(text + std::string(pad + 1, ' '));
  EXPECT_FALSE(site_seeds(folder.path()));
  EXPECT_FALSE(site_seeds(folder.path() + ".missing"));
}

}  // namespace
}  // namespace ovrim::routing_core
