/*
 * Checks the links by their exact text, through support_link and web_page_link alone. Counting,
 * trimming and encoding are therefore covered only as far as they show in a support link.
 */
#include "tray/page_links.hpp"

#include <gtest/gtest.h>

namespace ovrim::tray {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 1500 emoji take 6000 bytes and still pass, so a limit counted in bytes would fail here. One more
// scalar is refused, which fixes 1500 itself as allowed.
TEST(PageLinks, SupportMessageLengthCountsScalars) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  auto ok = support_link("https://chat.example/bot", repeat(emoji, 1500));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rfind("https://chat.example/bot?text=%F0%9F%98%80", 0), 0u);
  auto too_long = support_link("https://chat.example/bot", repeat(emoji, 1501));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.code(), "message_too_long");
  EXPECT_TRUE(support_link("https://chat.example/bot", repeat("a", 1500)));
}

TEST(PageLinks, SupportQuery) {
  struct Case {
    std::string_view draft;
    std::string_view link;
  };
  // The blank drafts leave the link without a "text=" parameter. In " a&b=c " the outer blanks
  // survive as "+", because trimming only decides whether there is a message, while "&" and "="
  // are escaped so that they cannot split the query.
  const Case cases[] = {
      {"", "https://chat.example/bot"},
      {"  ", "https://chat.example/bot"},
      {"\xE3\x80\x80\t\n", "https://chat.example/bot"},  // ideographic space, tab, line feed
      {"a b", "https://chat.example/bot?text=a+b"},
      {" a&b=c ", "https://chat.example/bot?text=+a%26b%3Dc+"},
      {"\xD0\xAF", "https://chat.example/bot?text=%D0%AF"},
  };
  for (const auto& c : cases) {
    auto link = support_link("https://chat.example/bot", c.draft);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, c.link) << c.draft;
  }
}

TEST(PageLinks, WebPages) {
  const std::string site = "https://site.example";
  EXPECT_EQ(web_page_link(site, "changelog-ru"), site + "/changelog/?utm_source=desktop_app");
  EXPECT_EQ(web_page_link(site, "changelog-en"), site + "/en/changelog/?utm_source=desktop_app");
  EXPECT_EQ(web_page_link(site, "request-feature"),
            site + "/changelog/?utm_source=desktop_app#request");
  EXPECT_EQ(web_page_link(site, "request-devices"),
            site + "/billing?utm_source=desktop_app#request-devices");
  EXPECT_EQ(web_page_link(site, "request-location"),
            site + "/billing?utm_source=desktop_app#request-location");
  EXPECT_EQ(web_page_link(site, "request-dedicated-ip"),
            site + "/billing?utm_source=desktop_app#request-dedicated-ip");
  // Names are compared byte for byte, so another case is another name, and the empty name matches
  // no entry.
  EXPECT_EQ(web_page_link(site, "CHANGELOG-EN"), std::nullopt);
  EXPECT_EQ(web_page_link(site, ""), std::nullopt);
}

}  // namespace
}  // namespace ovrim::tray
