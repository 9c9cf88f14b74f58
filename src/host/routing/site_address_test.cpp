#include "host/routing/site_address.hpp"

#include <gtest/gtest.h>

namespace ovrim::host {
namespace {

std::string answer(const common::Result<SiteAddress>& site) {
  if (!site) return site.code();
  return site->url + " | " + site->domain + " | " + site->host;
}

TEST(ParseSiteUrl, CleansAndRefuses) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // "url | domain | host", or the code word
  };
  const Case cases[] = {
      {"EXAMPLE.COM.", "https://example.com/ | example.com | example.com"},
      {"  Example.com  ", "https://example.com/ | example.com | example.com"},
      {"HTTPS://WWW.Example.COM/Path/Page?Q=1#frag",
       "https://www.example.com/Path/Page?Q=1 | example.com | www.example.com"},
      {"http://news.example.co.uk/a",
       "http://news.example.co.uk/a | example.co.uk | news.example.co.uk"},
      {"http://example.com:443/", "http://example.com:443/ | example.com | example.com"},
      {"https://example.com:443/", "https://example.com/ | example.com | example.com"},
      {"http://example.com:80", "http://example.com/ | example.com | example.com"},
      {"https://example.com:80/", "https://example.com:80/ | example.com | example.com"},
      {"example.com?x=1", "https://example.com/?x=1 | example.com | example.com"},
      {"example.com/a b\\c", "https://example.com/a%20b/c | example.com | example.com"},
      {"https://www.пример.рф/путь",
       "https://www.xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C | xn--e1afmkfd.xn--p1ai | "
       "www.xn--e1afmkfd.xn--p1ai"},
      {"MÜNCHEN.de", "https://xn--mnchen-3ya.de/ | xn--mnchen-3ya.de | xn--mnchen-3ya.de"},
      {"ftp://example.com/", "invalid_request"},
      {"https://user@example.com/", "invalid_request"},
      {"https://user:secret@example.com/", "invalid_request"},
      {"https://example.com:8443/", "invalid_request"},
      {"https://192.168.1.10/", "invalid_request"},
      {"https://[::1]/", "invalid_request"},
      {"https://com/", "invalid_request"},
      {"https://co.uk/", "invalid_request"},
      {"https://localhost/", "invalid_request"},
      {"https://exa_mple.com/", "invalid_request"},
      {"", "invalid_request"},
      {"   ", "invalid_request"},
      {"bad\xC3.com", "invalid_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(parse_site_url(c.text)), c.expected) << c.text;
}

TEST(ParseSiteUrl, LengthBoundIsInBytesAfterTrimming) {
  const std::string head = "https://example.com/";
  const std::string at_bound = head + std::string(2048 - head.size(), 'a');
  EXPECT_TRUE(parse_site_url(" " + at_bound + " ").ok());
  EXPECT_EQ(parse_site_url(at_bound + "a").code(), "invalid_request");
}

}  // namespace
}  // namespace ovrim::host
