/*
 * Checks which request target is taken from a URL once site_url has parsed the raw text.
 */
#include "routing_core/apps/engine_site_probe.hpp"

#include <gtest/gtest.h>

#include "routing_core/apps/site_url.hpp"

namespace ovrim::routing_core {
namespace {

// The last case has a query but no path: the target must still start with a slash, so "?q" becomes
// "/?q".
TEST(SiteUrlTarget, PathAndQueryOfTheCheckedUrl) {
  const struct {
    const char* raw;
    const char* target;
  } cases[] = {
      {"example.com", "/"},
      {"https://example.com/a/b?c=1", "/a/b?c=1"},
      {"http://example.com:80/x", "/x"},
      {"https://example.com?q", "/?q"},
  };
  for (const auto& c : cases) {
    const auto url = site_url(c.raw);
    ASSERT_TRUE(url) << c.raw;
    EXPECT_EQ(site_url_target(*url), c.target) << c.raw;
  }
}

}  // namespace
}  // namespace ovrim::routing_core
