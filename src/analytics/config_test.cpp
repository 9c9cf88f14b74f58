/*
 * Checks the configuration rules from both sides of their limits, through validate_config and
 * through capture_allowed, which adds the switch and the cut-off. The tests start from
 * allowed_config, a configuration that passes, and change just the fields under test, so a refusal
 * can be traced to them.
 */
#include "analytics/config.hpp"

#include <gtest/gtest.h>

#include "analytics/identity_lifecycle.hpp"
#include "analytics/test_support.hpp"

namespace ovrim::analytics {
namespace {

constexpr std::string_view kOrigin = "https://collector.example.net";

TEST(AnalyticsConfig, CollectorUrlRules) {
  struct Case {
    std::string_view url;
    bool qa;
    bool valid;
  };
  const Case cases[] = {
      {"https://collector.example.net/", false, true},
      {"https://collector.example.net", false, true},
      {"https://collector.example.net:443/", false, true},
      {"https://COLLECTOR.example.net/", false, true},
      {"https://collector.example.net:8443/", false, false},
      {"http://collector.example.net/", false, false},
      {"https://collector.example.net/v1", false, false},
      {"https://collector.example.net/?a=1", false, false},
      {"https://collector.example.net/#top", false, false},
      {"https://user@collector.example.net/", false, false},
      {"https://user:pw@collector.example.net/", false, false},
      {"https://other.example.net/", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"http://127.0.0.1:8080/", true, true},
      {"https://localhost/", true, true},
      {"http://localhost:1/", true, true},
      {"http://localhost.example.net/", true, false},
      {"http://localhostx/", true, false},
      {"http://127.0.0.1:8080/path", true, false},
      {"ftp://localhost/", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    AnalyticsConfig config = testing::allowed_config("unused");
    config.collector_url = std::string(c.url);
    config.qa = c.qa;
    // The origin is passed in, so the result does not depend on the origin this build was given.
    EXPECT_EQ(validate_config(config, kOrigin), c.valid) << c.url << " qa=" << c.qa;
  }
}

TEST(AnalyticsConfig, KeyAndVersionBounds) {
  struct Case {
    std::size_t key_bytes;
    std::string version;
    bool valid;
  };
  const Case cases[] = {{15, "0.4.5", false},  {16, "0.4.5", true},       {128, "0.4.5", true},
                        {129, "0.4.5", false}, {16, "1.2+Build.x", true}, {16, "1.2 3", false},
                        {16, "", false}};
  for (const auto& c : cases) {
    AnalyticsConfig config = testing::allowed_config("unused");
    config.producer_key = std::string(c.key_bytes, 'k');
    config.app_version = c.version;
    // This call uses the build's own default origin, so the URL from allowed_config has to pass
    // too or the valid rows fail.
    EXPECT_EQ(validate_config(config), c.valid) << c.key_bytes << " " << c.version;
  }
}

TEST(AnalyticsConfig, CaptureIsAllowedOnlyBeforeTheCutOff) {
  AnalyticsConfig config = testing::allowed_config("unused");
  EXPECT_TRUE(capture_allowed(config, config.expires_at_ms - 1));
  // The cut-off is exclusive: the millisecond before it passes and the cut-off itself does not.
  EXPECT_FALSE(capture_allowed(config, config.expires_at_ms));
  config.capture_enabled = false;
  // Time 0 lies before the cut-off, so the switch alone causes this refusal.
  EXPECT_FALSE(capture_allowed(config, 0));
}

}  // namespace
}  // namespace ovrim::analytics
