#include "common/publicsuffix/public_suffix.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/publicsuffix/rule_table.hpp"

namespace ovrim::publicsuffix {
namespace {

struct Case {
  std::string_view name;
  std::optional<std::string_view> suffix;
  std::optional<std::string_view> registrable;
};

constexpr auto kNone = std::nullopt;

// Rules of each kind that every edition of the list has carried for years.
const Case kCases[] = {
    {"com", "com", kNone},
    {"example.com", "com", "example.com"},
    {"www.example.com", "com", "example.com"},
    {"co.uk", "co.uk", kNone},
    {"a.b.example.co.uk", "co.uk", "example.co.uk"},
    // wildcard "*.ck" with the exception "!www.ck"
    {"ck", kNone, kNone},
    {"foo.ck", "foo.ck", kNone},
    {"bar.foo.ck", "foo.ck", "bar.foo.ck"},
    {"www.ck", "ck", "www.ck"},
    {"a.www.ck", "ck", "www.ck"},
    // wildcard under a longer suffix, with its exceptions
    {"x.kawasaki.jp", "x.kawasaki.jp", kNone},
    {"y.x.kawasaki.jp", "x.kawasaki.jp", "y.x.kawasaki.jp"},
    {"city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
    // private section
    {"blogspot.com", "blogspot.com", kNone},
    {"me.blogspot.com", "blogspot.com", "me.blogspot.com"},
    {"github.io", "github.io", kNone},
    {"project.user.github.io", "github.io", "user.github.io"},
    // international rules in their ASCII form
    {"example.xn--55qx5d.cn", "xn--55qx5d.cn", "example.xn--55qx5d.cn"},
    {"xn--55qx5d.cn", "xn--55qx5d.cn", kNone},
    // no rule of the list applies
    {"example.invalidtld", kNone, kNone},
    {"localhost", kNone, kNone},
    {"example.COM", kNone, kNone},
    // malformed names
    {"", kNone, kNone},
    {"example..com", kNone, kNone},
    {".example.com", kNone, kNone},
    {"example.com.", kNone, kNone},
};

TEST(PublicSuffix, LookupTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(public_suffix(c.name), c.suffix);
    EXPECT_EQ(registrable_domain(c.name), c.registrable);
  }
}

TEST(PublicSuffix, ResultsAreViewsIntoTheName) {
  const std::string name = "shop.example.co.uk";
  const auto reg = registrable_domain(name);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->data(), name.data() + 5);
}

// The lookup searches the table by halves; the generator must hand it strictly ascending bases
// of valid ASCII labels with at least one flag.
TEST(PublicSuffix, GeneratedTableIsSortedAndAscii) {
  const auto table = detail::rules();
  ASSERT_GT(table.size(), 5000u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(table[i].base));
    if (i > 0) {
      EXPECT_LT(table[i - 1].base, table[i].base);
    }
    EXPECT_NE(table[i].flags, 0);
    for (char ch : table[i].base) {
      const bool ok =
          (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
      EXPECT_TRUE(ok);
    }
  }
}

}  // namespace
}  // namespace ovrim::publicsuffix
