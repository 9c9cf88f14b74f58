/*
 * Runs the preparation step on small JSON texts with a fixed clock and checks the state,
 * collection records and entries it leaves. The helpers build an input with records for both log
 * sources, run the step on it and print one record as compact JSON. Comparing whole texts also
 * catches members that should not be there.
 */
#include "diagnostics/export_preparation.hpp"

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::export_preparation_test {
namespace {

namespace json = common::json;
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// A text that does not parse fails the test but yields a default value, so the empty result is
// never dereferenced.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// The client starts as collected, so its snapshot is ignored unless a test changes that record
// first.
ExportInput collected_input(std::string_view helper_record) {
  ExportInput input;
  set_collection_record(input, "helper", parse(helper_record));
  set_collection_record(input, "client", parse(R"({"status":"collected"})"));
  return input;
}

// Takes the input by value and returns the changed one, so the clock and the parsed object need to
// live only for this call.
ExportInput prepare(ExportInput input, std::string_view app) {
  common::ManualClock clock;
  clock.set_system(common::Clock::SystemTime(std::chrono::milliseconds(kNowMs)));
  prepare_export(input, parse(app), clock);
  return input;
}

// "absent" has no quotes, so it cannot be mistaken for the JSON text of a record.
std::string record(const ExportInput& input, std::string_view source) {
  const auto* r = collection_record(input, source);
  return r ? compact_json(*r) : "absent";
}

TEST(ExportPreparationTest, EmptyCallerObject) {
  const auto input =
      prepare(collected_input(R"({"reason":"helper_not_collected","status":"unavailable"})"), "{}");
  EXPECT_EQ(input.generatedAtMs, kNowMs);
  EXPECT_EQ(compact_json(input.state), R"({"observedHelper":{}})");
  EXPECT_EQ(record(input, "liveState"), R"({"status":"unavailable"})");
  EXPECT_EQ(record(input, "helper"), R"({"reason":"helper_not_collected","status":"unavailable"})");
  EXPECT_TRUE(input.entries.empty());
}

TEST(ExportPreparationTest, HelperReasonRules) {
  // Declared before the table because the cases keep pointers into its characters.
  const std::string before = R"({"reason":"helper_not_collected","status":"unavailable"})";
  struct Case {
    const char* helper_record;
    const char* app;
    std::string after;
  };
  // In order: a listed reason replaces the old one; an unlisted reason changes nothing;
  // "available" as the string "true" is no boolean, so the reason is still read; a collected
  // record outlasts a later failure.
  const Case cases[] = {
      {before.c_str(), R"({"helper":{"available":false,"reason":"invalidPage"}})",
       R"({"reason":"invalidPage","status":"unavailable"})"},
      {before.c_str(), R"({"helper":{"available":false,"reason":"serviceUnavailable"}})", before},
      {before.c_str(), R"({"helper":{"available":"true","reason":"timeout"}})",
       R"({"reason":"timeout","status":"unavailable"})"},
      {R"({"status":"collected"})", R"({"helper":{"available":false,"reason":"timeout"}})",
       R"({"status":"collected"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record(prepare(collected_input(c.helper_record), c.app), "helper"), c.after) << c.app;
}

TEST(ExportPreparationTest, SnapshotsBecomeMembersWhenDue) {
  // Stamped one second before the fixed clock, so the line is recent and not in the future.
  const std::string line = R"({"event":"x","timestampMs":)" + std::to_string(kNowMs - 1000) + "}";
  // The log line holds quotes and a newline, so it must be escaped as a JSON string before it is
  // placed inside the object.
  const std::string app = R"({"helper":{"available":true,"jsonl":)" +
                          compact_json(json_string(line + "\n")) +
                          R"(},"client":{"available":true,"jsonl":"{}\n"}})";
  // The helper's record already says "collected", yet its snapshot is taken; the same word on the
  // client's record blocks the client's.
  auto input = prepare(collected_input(R"({"status":"collected"})"), app);
  ASSERT_EQ(input.entries.size(), 1u);  // the client log was already read from disk
  EXPECT_EQ(input.entries[0].name, "helper.jsonl");
  EXPECT_EQ(record(input, "client"), R"({"status":"collected"})");

  // With the client's record turned to "unavailable", the same caller object now yields both
  // members.
  auto unavailable = collected_input(R"({"status":"collected"})");
  set_collection_record(unavailable, "client", parse(R"({"status":"unavailable"})"));
  const auto with_client = prepare(std::move(unavailable), app);
  ASSERT_EQ(with_client.entries.size(), 2u);
  // The client comes first because the step handles the sources in that order, not in the order of
  // the caller's object.
  EXPECT_EQ(with_client.entries[0].name, "client.jsonl");
}

TEST(ExportPreparationTest, ObservedHelperLiveStateAndEgress) {
  // The inputs mix good and bad values: "connected" is a string, "error" is no known word and
  // "extra" is not on the list.
  const auto input = prepare(
      collected_input(R"({"status":"collected"})"),
      R"({"helperState":{"phase":"connected","connected":"yes","ready":true,"error":"nonsense",
          "wireguardBackend":"wireguard-nt","extra":true},
          "state":{"phase":"connected","countryRouting":false,"killSwitch":"true","username":"u"},
          "egressCheck":{"completed":true,"probes":{"dns":{"ok":true},"httpsV4":{"ok":true},
            "httpsV6":{"ok":true},"mtuPayload":{"ok":true},"splitRoute":{"ok":false}}}})");
  // Keys appear in name order although "observedHelper" is stored before the summary members. The
  // string "true" for the kill switch comes out as a boolean here, while the helper's
  // "connected":"yes" is dropped.
  EXPECT_EQ(compact_json(input.state),
            R"({"countryRouting":false,"killSwitch":true,"observedHelper":{"error":"unknown",)"
            R"("phase":"connected","ready":true,"wireguardBackend":"wireguard-nt"},)"
            R"("phase":"connected","username":"u"})");
  EXPECT_EQ(record(input, "liveState"), R"({"status":"collected"})");
  ASSERT_EQ(input.entries.size(), 1u);
  EXPECT_EQ(input.entries[0].name, "egress-check.json");
  // The VPN state comes from the top-level phase when "observedHelper" has no boolean.
  EXPECT_EQ(input.collection.find("egressCheck")->find("verdictCode")->as_string(),
            "healthyDualStack");
}

}  // namespace
}  // namespace ovrim::diagnostics::export_preparation_test
