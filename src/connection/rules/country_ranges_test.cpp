/*
 * Checks the splitter on a hand-written text, then the form of the compiled-in list, then the JSON
 * made from it. The form check turns each range into its first and last address, so that order and
 * overlap become plain comparisons with the range before. The JSON check compares both ends of the
 * text literally and reads the ranges back through the parser.
 */
#include "connection/rules/country_ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "connection/rules/rule_sets.hpp"

namespace ovrim::connection {
namespace {

// The indented "#" line is dropped because trimming comes before the look at the first character.
// The last range has no LF after it, which covers the end-of-text case of the splitter.
TEST(CountryRanges, SplitKeepsRangeLinesVerbatim) {
  const std::string text =
      "# header\r\n1.0.0.0/8\r\n\n  2.0.0.0/8 \t\n   # indented comment\n#x\n\r\n2001:db8::/32";
  const std::vector<std::string_view> expected = {"1.0.0.0/8", "2.0.0.0/8", "2001:db8::/32"};
  EXPECT_EQ(split_country_ranges(text), expected);
  EXPECT_TRUE(split_country_ranges("# only a header\n").empty());
}

// A range as its first and last address, bytes in network order (comparable within a family).
struct Span {
  common::IpFamily family;
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> last;
};

// The range when `text` is canonical CIDR text: the address's own canonical text, a decimal
// prefix length without leading zeros, and every host bit zero.
std::optional<Span> read_canonical_range(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = common::parse_ip(text.substr(0, slash));
  unsigned length = 0;
  const auto digits = text.substr(slash + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The number must use up all the digits: "8x" stops before the x and is refused, and an empty
  // prefix length gives an error code.
  if (!address || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (common::format_ip(*address) != text.substr(0, slash)) return std::nullopt;
  const auto octets = address->octets();
  // An IPv4 address has 4 * 8 = 32 bits, so /33 is refused. Printing the number again catches
  // leading zeros: "08" reads as 8 but prints as "8".
  if (length > octets.size() * 8 || std::to_string(length) != digits) return std::nullopt;
  Span span{address->family, {octets.begin(), octets.end()}, {octets.begin(), octets.end()}};
  for (std::size_t bit = length; bit < octets.size() * 8; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((span.first[bit / 8] & mask) != 0) return std::nullopt;
    span.last[bit / 8] |= mask;
  }
  return span;
}

// The committed text must keep the form every reader relies on: the header, the count, and
// canonical, ordered, non-overlapping ranges with every IPv4 range before the first IPv6 range.
TEST(CountryRanges, BuiltInTextForm) {
  const std::string_view text = built_in_country_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GT(lines.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i].substr(0, 2), "# ") << lines[i];
  const std::vector<std::string_view> header(lines.begin(), lines.begin() + 10);
  const auto has = [&header](std::string_view prefix) {
    return std::any_of(header.begin(), header.end(),
                       [prefix](std::string_view l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("# release: "));
  EXPECT_TRUE(has("# countries: BY,RU"));
  EXPECT_NE(text.find("DB-IP"), std::string_view::npos);
  EXPECT_NE(text.find("CC BY 4.0"), std::string_view::npos);

  const auto& ranges = load_country_ranges();
  EXPECT_EQ(header.back(), "# count: " + std::to_string(ranges.size()));
  // Every line after the ten header lines must have come back as a range, so a blank or comment
  // line further down fails here.
  ASSERT_EQ(ranges.size(), lines.size() - 10);
  EXPECT_EQ(ranges.front(), lines[10]);

  std::optional<Span> previous;
  std::size_t ipv4 = 0;
  for (std::string_view range : ranges) {
    const auto span = read_canonical_range(range);
    ASSERT_TRUE(span.has_value()) << range;
    if (span->family == common::IpFamily::kV4) ++ipv4;
    // Starting strictly after the end of the previous range rules out duplicates, nesting and
    // overlap at once. Vectors compare byte by byte, which is numeric order for addresses of equal
    // length.
    if (previous && previous->family == span->family) {
      ASSERT_GT(span->first, previous->last) << range;
    } else if (previous) {
      ASSERT_EQ(span->family, common::IpFamily::kV6) << "IPv4 after IPv6: " << range;
    }
    previous = span;
  }
  // Both families must occur. As the loop has shown that IPv4 comes first, the number of IPv4
  // ranges is also the index of the first IPv6 range.
  EXPECT_GT(ipv4, 0u);
  EXPECT_LT(ipv4, ranges.size());
  EXPECT_NE(ranges[ipv4].find(':'), std::string_view::npos);  // the first IPv6 range
}

TEST(CountryRanges, RuleTextsAreBuiltOnceAndHoldEveryRange) {
  EXPECT_EQ(country_rule_text(false), kEmptyRuleSet);
  const std::string& with = country_rule_text(true);
  // Comparing addresses rather than contents shows that the second call built no new text.
  EXPECT_EQ(&with, &country_rule_text(true));
  const auto& ranges = load_country_ranges();
  // The prefix runs on to the opening quote of the second range, so it also pins the separator,
  // and needs a list of at least two.
  const std::string prefix = R"({"rules":[{"ip_cidr":[")" + std::string(ranges.front()) + "\",\"";
  EXPECT_EQ(with.substr(0, prefix.size()), prefix);
  std::string suffix = "\"";
  suffix.append(ranges.back()).append(R"("]}],"version":3})");
  EXPECT_EQ(with.substr(with.size() - suffix.size()), suffix);

  const auto parsed = common::json::parse(with);
  ASSERT_TRUE(parsed.ok());
  const auto& cidrs = parsed->find("rules")->as_array().at(0).find("ip_cidr")->as_array();
  ASSERT_EQ(cidrs.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) ASSERT_EQ(cidrs[i].as_string(), ranges[i]);
}

}  // namespace
}  // namespace ovrim::connection
