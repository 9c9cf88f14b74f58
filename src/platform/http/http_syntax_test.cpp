/*
 * Checks the URL parser and the header helpers through tables and single examples, without any
 * network. Each URL row is parsed and, if accepted, written back with text(), so one string covers
 * scheme, host, port and target together. The header tests feed raw lines to parse_header_line but
 * give announced_length ready-made pairs, which therefore skip the trimming that parsing would do.
 */
#include <gtest/gtest.h>

#include "platform/http/http_message.hpp"
#include "platform/http/http_url.hpp"

namespace ovrim::platform::http {
namespace {

struct UrlCase {
  const char* url;
  const char* text;  // the parsed URL written back, or nullptr when it must be refused
};

TEST(HttpUrl, AcceptsHttpAndHttpsAndRefusesTheRest) {
  // The port rows sit on both sides of the limits: 65535 passes, 65536 and 0 do not, and a colon
  // with no digits is refused instead of falling back to 443.
  const UrlCase cases[] = {
      {"https://example.com", "https://example.com:443/"},
      {"HTTPS://Example.com/a/b?c=d#frag", "https://Example.com:443/a/b?c=d"},
      {"http://127.0.0.1:9090/traffic/totals", "http://127.0.0.1:9090/traffic/totals"},
      {"http://[::1]:8080?x", "http://[::1]:8080/?x"},
      {"https://h:65535/", "https://h:65535/"},
      {"https://h:65536/", nullptr},
      {"https://h:0/", nullptr},
      {"https://h:/", nullptr},
      {"https://h:8a/", nullptr},
      {"ftp://example.com/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"example.com/path", nullptr},
      {"https://user:pw@example.com/", nullptr},
      {"https:///path", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://example.com/\r\nX: y", nullptr},
      {"https://ex\xc3\xa4mple.com/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[fe80::1%25eth0]/", nullptr},
      {"https://[example.com]/", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_url(c.url);
    if (c.text == nullptr) {
      // ASSERT leaves the test at the first wrong row, which also keeps the code and text() reads
      // below from running on the wrong kind of result.
      ASSERT_FALSE(parsed.ok()) << c.url;
      EXPECT_EQ(parsed.code(), "invalid_request") << c.url;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.url;
      EXPECT_EQ(parsed->text(), c.text) << c.url;
    }
  }
}

// The written-back text puts the brackets on again, so only the fields can show that host is
// stored without them.
TEST(HttpUrl, KeepsSchemeHostAndPortApart) {
  auto url = parse_http_url("http://[::1]:8080/x");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->secure);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->target, "/x");
}

TEST(HttpMessage, HeaderLines) {
  auto h = parse_header_line("Content-Type:  text/plain \r\n");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->name, "Content-Type");
  EXPECT_EQ(h->value, "text/plain");
  // The status line does contain no colon, while the last two lines below have one but no valid
  // name before it.
  EXPECT_FALSE(parse_header_line("HTTP/1.1 200 OK\r\n").has_value());
  EXPECT_FALSE(parse_header_line("\r\n").has_value());
  EXPECT_FALSE(parse_header_line("Bad Name: x\r\n").has_value());
  EXPECT_FALSE(parse_header_line(": x\r\n").has_value());
}

TEST(HttpMessage, AnnouncedLength) {
  using H = std::vector<ResponseHeader>;
  struct Case {
    H headers;
    std::optional<std::uint64_t> length;
  };
  // "5 " fails because only parse_header_line trims, and the row of twenty nines fails on the
  // 19-digit limit. Equal repeats give 5, differing ones give nothing.
  const Case cases[] = {
      {H{{"Content-Length", "1500000000"}}, 1500000000},
      {H{{"content-length", "0"}}, 0},
      {H{{"Content-Length", "5"}, {"Content-Length", "5"}}, 5},
      {H{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
      {H{{"Content-Length", "-1"}}, std::nullopt},
      {H{{"Content-Length", "5 "}}, std::nullopt},
      {H{{"Content-Length", ""}}, std::nullopt},
      {H{{"Content-Length", "99999999999999999999"}}, std::nullopt},
      {H{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {H{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message shows the first value of the failing row; the empty row needs the guard because
    // front() on an empty vector is undefined.
    EXPECT_EQ(announced_length(c.headers), c.length)
        << (c.headers.empty() ? "" : c.headers.front().value);
  }
}

TEST(HttpMessage, HeaderValuesCannotEndTheirLine) {
  EXPECT_TRUE(is_safe_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(is_safe_header_value("a\r\nX-Injected: 1"));
  EXPECT_FALSE(is_safe_header_value("a\nb"));
  // The length is given so that the NUL and the b after it are part of the view.
  EXPECT_FALSE(is_safe_header_value(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace ovrim::platform::http
