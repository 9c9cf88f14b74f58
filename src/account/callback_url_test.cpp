// The URL parser and the form codec against tricky inputs.

#include "account/callback_url.hpp"

#include <gtest/gtest.h>

namespace ovrim::account {
namespace {

struct UrlCase {
  const char* input;
  bool ok;
  const char* scheme;
  const char* host;  // nullptr: no authority
  int port;          // -1: none
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
  const char* username;
  const char* password;
};

TEST(CallbackUrl, ParsesByTheRulesOfNonSpecialSchemes) {
  const UrlCase cases[] = {
      {"com.x://auth/callback?a=1", true, "com.x", "auth", -1, "/callback", "a=1", nullptr, "", ""},
      // The scheme is lower-cased; an opaque host keeps its case.
      {"COM.X://Auth/callback", true, "com.x", "Auth", -1, "/callback", nullptr, nullptr, "", ""},
      // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
      {"  com.x://au\tth/call\nback?q\r=1 \x01", true, "com.x", "auth", -1, "/callback", "q=1",
       nullptr, "", ""},
      {"com.x://u:p@auth:8080/callback", true, "com.x", "auth", 8080, "/callback", nullptr, nullptr,
       "u", "p"},
      {"com.x://u@auth/callback", true, "com.x", "auth", -1, "/callback", nullptr, nullptr, "u",
       ""},
      // The last "@" ends the user information.
      {"com.x://a@b@auth/callback", true, "com.x", "auth", -1, "/callback", nullptr, nullptr,
       "a%40b", ""},
      // An empty port is no port; an empty fragment is a fragment.
      {"com.x://auth:/callback#", true, "com.x", "auth", -1, "/callback", nullptr, "", "", ""},
      {"com.x://auth/callback?#frag?x", true, "com.x", "auth", -1, "/callback", "", "frag?x", "",
       ""},
      // Dot segments are applied, also when percent-encoded; other escapes stay as written.
      {"com.x://auth/a/../callback", true, "com.x", "auth", -1, "/callback", nullptr, nullptr, "",
       ""},
      {"com.x://auth/x/%2E%2e/callback", true, "com.x", "auth", -1, "/callback", nullptr, nullptr,
       "", ""},
      {"com.x://auth/%63allback", true, "com.x", "auth", -1, "/%63allback", nullptr, nullptr, "",
       ""},
      {"com.x://auth/callback/", true, "com.x", "auth", -1, "/callback/", nullptr, nullptr, "", ""},
      // "\" is no delimiter outside the special schemes.
      {"com.x://auth\\callback", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x:/auth\\callback", true, "com.x", nullptr, -1, "/auth\\callback", nullptr, nullptr, "",
       ""},
      // Spaces and quotes in the path and query are encoded.
      {"com.x://auth/a b?c d\"", true, "com.x", "auth", -1, "/a%20b", "c%20d%22", nullptr, "", ""},
      // An opaque path.
      {"com.x:auth/callback", true, "com.x", nullptr, -1, "auth/callback", nullptr, nullptr, "",
       ""},
      {"com.x://[::1]:9/p", true, "com.x", "[::1]", 9, "/p", nullptr, nullptr, "", ""},
      {"com.x://", true, "com.x", "", -1, "", nullptr, nullptr, "", ""},
      // Refused: no scheme, bad scheme, bad port, forbidden host code points.
      {"//auth/callback", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"1com://auth", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com_x://auth", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://auth:65536/", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://auth:8a/", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://au th/", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://au<th/", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://[::1/", false, "", "", -1, "", nullptr, nullptr, "", ""},
      {"com.x://u@:5/", false, "", "", -1, "", nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_EQ(url.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(url.code(), "invalid_request");
      continue;
    }
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host.has_value(), c.host != nullptr);
    if (c.host != nullptr && url->host) {
      EXPECT_EQ(*url->host, c.host);
    }
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query.has_value(), c.query != nullptr);
    if (c.query != nullptr && url->query) {
      EXPECT_EQ(*url->query, c.query);
    }
    EXPECT_EQ(url->fragment.has_value(), c.fragment != nullptr);
    if (c.fragment != nullptr && url->fragment) {
      EXPECT_EQ(*url->fragment, c.fragment);
    }
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
  }
}

TEST(CallbackUrl, FormParsingDecodesEscapesAndKeepsRepeats) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&&b=&c&a=2"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}}));
  // Encoded delimiters are data, not structure.
  EXPECT_EQ(parse_form("code=x%26state%3Dy&st%61te=s"),
            (Pairs{{"code", "x&state=y"}, {"state", "s"}}));
  EXPECT_EQ(parse_form("a+b=c+d%2B"), (Pairs{{"a b", "c d+"}}));
  // A "%" without two hexadecimal digits stays.
  EXPECT_EQ(parse_form("a=%4&b=%zz&c=100%"), (Pairs{{"a", "%4"}, {"b", "%zz"}, {"c", "100%"}}));
  EXPECT_EQ(parse_form("=v"), (Pairs{{"", "v"}}));
}

TEST(CallbackUrl, FormSerializingEncodesAllButTheUnreservedSet) {
  auto text = serialize_form({{"scope", "openid profile"},
                              {"redirect_uri", "com.x://auth/cb"},
                              {"t", "a*b-c._~+&=%\xC3\xA9"}});
  EXPECT_EQ(std::string(text.data(), text.size()),
            "scope=openid+profile&redirect_uri=com.x%3A%2F%2Fauth%2Fcb&"
            "t=a*b-c._%7E%2B%26%3D%25%C3%A9");
}

}  // namespace
}  // namespace ovrim::account
