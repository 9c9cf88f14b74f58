/*
 * Runs `parse_site_url` over a table of texts and checks the verdict, then the normalised address
 * of an accepted site or the code word of a refused one.
 */
#include "service/site_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrim::service {
namespace {

struct SiteCase {
  std::string text;
  bool accepted;
  std::string address;  // HttpUrl::text() of an accepted site
};

TEST(ParseSiteUrl, AcceptsHttpAndHttpsSitesAndPutsHttpsInFrontOfABareSite) {
  // "a.com/" takes 6 of the 2048 bytes, so 2042 letters fill the limit exactly and one more gives
  // 2049, which is refused.
  const std::string path_to_limit(kMaxSiteUrlLength - 6, 'a');
  const SiteCase cases[] = {
      {"example.com", true, "https://example.com:443/"},
      {"example.com/path?q=1#part", true, "https://example.com:443/path?q=1"},
      {"http://example.com:8080/x", true, "http://example.com:8080/x"},
      {"HTTPS://Example.COM", true, "https://Example.COM:443/"},
      {"[2001:db8::1]/v6", true, "https://[2001:db8::1]:443/v6"},
      {"example.com:8443", true, "https://example.com:8443/"},
      // The bound counts the text as received, not after the prefix.
      {"a.com/" + path_to_limit, true, "https://a.com:443/" + path_to_limit},
      {"a.com/" + path_to_limit + "a", false, ""},
      {"ftp://example.com", false, ""},
      {"://example.com", false, ""},
      {"https://", false, ""},
      {"", false, ""},
      {"https://user@example.com/", false, ""},
      {"mailto:someone@example.com", false, ""},
      {"exa mple.com", false, ""},
      {"example.com:0", false, ""},
      {"caf\xc3\xa9.example", false, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_site_url(c.text);
    // Only 40 characters are printed, which keeps the two limit cases from flooding a failure
    // message.
    ASSERT_EQ(parsed.ok(), c.accepted) << c.text.substr(0, 40);
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.address) << c.text.substr(0, 40);
    } else {
      EXPECT_EQ(parsed.code(), "invalid_request") << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace ovrim::service
