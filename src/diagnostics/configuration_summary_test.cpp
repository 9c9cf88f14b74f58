/*
 * Feeds JSON texts to the summary and compares the compact text of the result. A table covers the
 * short cases, and separate checks build values at a length limit and one character over it.
 * Expected texts list their keys alphabetically, whatever order the state or the rules use.
 */
#include "diagnostics/configuration_summary.hpp"

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::configuration_summary_test {
namespace {

// A text that does not parse fails the test and yields an empty string, so the missing value is
// never dereferenced. Identifiers are included unless a caller turns them off.
std::string summary(std::string_view state, bool identifiers = true) {
  auto parsed = common::json::parse(state);
  EXPECT_TRUE(parsed) << state;
  return parsed ? compact_json(configuration_summary(*parsed, identifiers)) : "";
}

TEST(ConfigurationSummaryTest, KeyRules) {
  struct Case {
    const char* state;
    const char* summary;
  };
  // Exactly the identifier limit; the check that appends one more "u" makes 513 bytes.
  const std::string name512(512, 'u');
  const Case cases[] = {
      {"true", "{}"},
      {"5", "{}"},
      {R"("text")", "{}"},
      {R"({"killSwitch":"true","autoConnect":false,"setupComplete":"TRUE","countryRouting":1})",
       R"({"autoConnect":false,"killSwitch":true})"},
      {R"({"activeTransport":"VLESS","protocolMode":"auto"})", R"({"protocolMode":"auto"})"},
      {R"({"activeTransport":"auto","protocolMode":"Auto"})", "{}"},
      {R"({"activeTransport":"wireguard"})", R"({"activeTransport":"wireguard"})"},
      {R"({"phase":"connected","setupState":"whatever","error":"busy"})",
       R"({"error":"busy","phase":"connected","setupState":"unknown"})"},
      {R"({"countryRanges":"2024-05"})", R"({"countryRanges":"2024-05"})"},
      {R"({"countryRanges":"2024-5"})", "{}"},
      {R"({"countryRanges":"2024/05"})", "{}"},
      {R"({"countryRanges":"20245-05"})", "{}"},
      {R"x({"osVersion":"Windows 11 Pro (10.0.22631_x)"})x",
       R"x({"osVersion":"Windows 11 Pro (10.0.22631_x)"})x"},
      {R"({"osVersion":"Windows 11, Pro"})", "{}"},
      {R"({"osVersion":""})", "{}"},
      {R"({"wireguardBackend":"wireguard-nt"})", R"({"wireguardBackend":"wireguard-nt"})"},
      {R"({"wireguardBackend":"wireguard"})", R"({"wireguardBackend":"unknown"})"},
      {R"({"subject":"","deviceID":5})", R"({"subject":""})"},
  };
  // The failing state is printed, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(summary(c.state), c.summary) << c.state;
  // 64 characters is the longest version text kept, and 65 drops the key.
  EXPECT_EQ(summary(R"({"osVersion":")" + std::string(64, 'a') + "\"}"),
            R"({"osVersion":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(summary(R"({"osVersion":")" + std::string(65, 'a') + "\"}"), "{}");
  EXPECT_EQ(summary(R"({"username":")" + name512 + "\"}"), R"({"username":")" + name512 + "\"}");
  EXPECT_EQ(summary(R"({"username":")" + name512 + "u\"}"), "{}");
  // Both values would pass their rule, so the empty result comes from the switch alone.
  EXPECT_EQ(summary(R"({"username":"a","subject":"b"})", false), "{}");
}

}  // namespace
}  // namespace ovrim::diagnostics::configuration_summary_test
