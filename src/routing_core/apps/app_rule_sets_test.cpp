/*
 * Checks that the installed factories win by tag and that the site check adapter reads the
 * context's current state. The fixture supplies a runtime, a context and a temporary folder for
 * rule set files. The first test creates sets through the registry and looks at their concrete
 * types. The second adds the needed sets one at a time, so each missing piece is seen to make
 * readiness false before the full setup makes it true.
 */
#include "routing_core/apps/app_rule_sets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/local_rule_set.hpp"
#include "engine/core/rule_set.hpp"
#include "engine/core/runtime.hpp"
#include "platform/testing/temp_folder.hpp"
#include "routing_core/apps/app_exclusions.hpp"
#include "routing_core/apps/overlay_daemons.hpp"
#include "routing_core/apps/test_app_system.hpp"

namespace ovrim::routing_core {
namespace {

class AppRuleSetsTest : public ::testing::Test {
 protected:
  // Declared before the context, which is built from it and must be destroyed first.
  engine::Runtime runtime;
  engine::Context ctx{runtime};
  platform::testing::TempFolder folder;

  engine::RuleSetOptions local(std::string tag, std::string_view text) {
    // The file is named after the tag, so a second call with the same tag overwrites the first
    // file. The path is built here, before the tag is moved into the options.
    const auto path = folder.path() / (tag + ".json");
    std::ofstream(path, std::ios::binary) << text;
    engine::RuleSetOptions o;
    o.type = "local";
    o.tag = std::move(tag);
    o.format = "source";
    o.path = path.string();
    return o;
  }
};

TEST_F(AppRuleSetsTest, TheTagsAreBuiltByTheProcessRuleSetsWhateverTheirType) {
  install_app_rule_sets(ctx, std::make_shared<test::FakeAppSystem>());
  const auto registry = ctx.ensure<engine::RuleSetRegistry>();
  auto apps_options = local("apps", R"({"rules":[],"version":3})");
  // The type is changed although the options describe a local file, to show that the tag alone
  // picks the factory.
  apps_options.type = "inline";
  auto apps = registry->create(ctx, apps_options);
  ASSERT_TRUE(apps);
  EXPECT_TRUE(std::dynamic_pointer_cast<AppExclusions>(*apps));
  EXPECT_EQ((*apps)->tag(), "apps");
  engine::RuleSetOptions overlay;
  overlay.type = "inline";
  overlay.tag = "overlay-daemons";
  auto daemons = registry->create(ctx, overlay);
  ASSERT_TRUE(daemons);
  // The cast proves which class was built; the tag check alone would pass for any rule set given
  // these options.
  EXPECT_TRUE(std::dynamic_pointer_cast<OverlayDaemons>(*daemons));
  EXPECT_EQ((*daemons)->tag(), "overlay-daemons");
  EXPECT_TRUE((*daemons)->close());
  // Another tag keeps the engine's own types.
  auto other = registry->create(ctx, local("country", R"({"rules":[],"version":3})"));
  ASSERT_TRUE(other);
  // The override is bound to its tag, so a local set named "country" must not become an
  // AppExclusions.
  EXPECT_FALSE(std::dynamic_pointer_cast<AppExclusions>(*other));
}

TEST_F(AppRuleSetsTest, ReadinessNeedsTheListedSiteAndEveryAddressAsCandidate) {
  // Made before any registry exists. The later checks work on this same object because it looks
  // the sets up on each call.
  const auto probes = engine_site_probes(ctx, {});
  const std::vector<engine::IpAddress> addresses = {*common::parse_ip("93.184.216.34"),
                                                    *common::parse_ip("93.184.217.1")};
  EXPECT_FALSE(probes->ready("www.example.com", addresses));  // no rule sets at all
  const auto registry = ctx.ensure<engine::RuleSetRegistry>();
  auto sites = engine::LocalRuleSet::create(
      ctx, local("sites", R"({"rules":[{"domain_suffix":["example.com"]}],"version":3})"));
  ASSERT_TRUE(sites);
  ASSERT_TRUE(registry->add(*sites));
  EXPECT_FALSE(probes->ready("www.example.com", addresses));  // no candidates set
  auto candidates = engine::LocalRuleSet::create(
      ctx, local("site-candidates", R"({"rules":[{"ip_cidr":["93.184.216.0/24"]}],"version":3})"));
  ASSERT_TRUE(candidates);
  ASSERT_TRUE(registry->add(*candidates));
  EXPECT_TRUE(probes->ready("www.example.com", {addresses[0]}));
  EXPECT_FALSE(probes->ready("www.example.com", addresses));       // one address is no candidate
  EXPECT_FALSE(probes->ready("www.example.org", {addresses[0]}));  // not listed
  // Without an engine name lookup nothing resolves; without a probe function a probe fails.
  const auto resolved = runtime.run(probes->resolve("www.example.com", probes->now()));
  EXPECT_TRUE(resolved.empty());
  const auto url = site_url("www.example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(runtime.run(probes->probe(probes->now(), *url, addresses[0], kVpnOutbound)), "failed");
}

}  // namespace
}  // namespace ovrim::routing_core
