/*
 * Checks the text and value forms of the event record against a fixed minimal text, by random
 * round trips and by a list of inputs that must be refused. Most tests start from minimal() and
 * kMinimal, which must describe the same event: one is the record, the other its exact text.
 * Variants are made by setting fields on the record or by editing the text.
 */
#include "analytics/captured_event.hpp"

#include <gtest/gtest.h>

#include <random>

#include "analytics/test_support.hpp"

namespace ovrim::analytics {
namespace {

using testing::sample_event;

// Also the base for the edited inputs below, which search it for exact fragments; a change here
// can break those searches.
constexpr std::string_view kMinimal =
    R"({"schema_version":1,"event_id":"6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00","project":"vpn",)"
    R"("environment":"production","component":"desktop","platform":"windows",)"
    R"("subject_id":"00000000-0000-4000-8000-000000000001",)"
    R"("session_id":"00000000-0000-4000-8000-000000000002",)"
    R"("occurred_at":"2025-12-06T05:46:40.000Z","app_version":"0.4.5","app_build":"0.4.5",)"
    R"("release_channel":"stable","sdk_version":"0.1.0","event_name":"screen_viewed"})";

CapturedEvent minimal() {
  return sample_event(event_names::screen_viewed, "6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00");
}

TEST(CapturedEvent, RequiredFieldsOnlyWriteFourteenKeysInRecordOrder) {
  EXPECT_EQ(captured_event_text(minimal()), kMinimal);
}

TEST(CapturedEvent, OptionalFieldsTakeTheirPlaceAndZeroDiffersFromAbsent) {
  CapturedEvent e = minimal();
  e.set(Field::event_name, event_names::action_completed);
  e.operation_id = "op";
  // Enumerated values are set by position in their set. The expected text below fixes the names:
  // action_id 4 is "vpn.connection.connect", outcome 1 is "failed" and onboarding_step 11 is
  // "unavailable". Reordering a set breaks this test.
  e.set(Field::action_id, 4);
  e.set(Field::outcome, 1);
  // A duration of 0 must still be written; after reset() below, the key has to disappear.
  e.duration_ms = 0;
  e.set(Field::onboarding_step, 11);
  const std::string text = captured_event_text(e);
  EXPECT_NE(text.find(R"("event_name":"action_completed","operation_id":"op",)"
                      R"("action_id":"vpn.connection.connect","outcome":"failed",)"
                      R"("duration_ms":0,"onboarding_step":"unavailable"})"),
            std::string::npos)
      << text;
  auto back = read_captured_event(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  e.duration_ms.reset();
  EXPECT_EQ(captured_event_text(e).find("duration_ms"), std::string::npos);
  EXPECT_EQ(read_captured_event(captured_event_text(e))->duration_ms, std::nullopt);
}

TEST(CapturedEvent, EveryMixOfPresentAndAbsentFieldsRoundTrips) {
  // The fixed seed makes each run draw the same sequence, so a failing round can be repeated.
  std::mt19937 random(7);
  // The 16 optional enumerated fields. The other two optional fields, operation_id and
  // duration_ms, have types of their own and are drawn separately in the loop.
  const Field optional_fields[] = {
      Field::action_id,        Field::screen_id,       Field::route_id,
      Field::trigger,          Field::stage,           Field::outcome,
      Field::failure_category, Field::target_platform, Field::target_architecture,
      Field::source,           Field::placement,       Field::plan,
      Field::landing_route_id, Field::browser_os,      Field::control_state,
      Field::onboarding_step};
  for (int round = 0; round < 600; ++round) {
    CapturedEvent e = minimal();
    // The generator yields 0 to 4294967295, so this spans -1073741824 to 3221225471: negative
    // numbers as well as ones too large for 32 signed bits.
    e.schema_version = static_cast<std::int64_t>(random()) - (1 << 30);
    e.set(Field::project, static_cast<Member>(random() % 3));
    e.set(Field::component, static_cast<Member>(random() % 4));
    e.set(Field::event_name, static_cast<Member>(random() % 8));
    // The quote, backslash, line break and non-ASCII letter make the round trip depend on correct
    // string escaping.
    if (random() % 2) e.operation_id = "op \"quoted\" \\ \n é";
    if (random() % 2) e.duration_ms = static_cast<std::int64_t>(random()) * -1000;
    for (Field f : optional_fields) {
      if (random() % 2) e.set(f, static_cast<Member>(random() % members(f).size()));
    }
    const std::string text = captured_event_text(e);
    auto back = read_captured_event(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(*back, e) << text;
    // Comparing the text again also catches a change in key order or formatting, which comparing
    // records would not show.
    ASSERT_EQ(captured_event_text(*back), text);
  }
}

TEST(CapturedEvent, ReaderTakesKeysInAnyOrderAndNullAsAbsent) {
  std::string sorted;
  common::json::StringWriter w(sorted);
  // The value form is sorted by key, so this text begins with app_build where the record order
  // begins with schema_version. That makes it a ready input with its keys in another order.
  common::json::write_value(w, captured_event_to_value(minimal()));
  EXPECT_EQ(sorted.substr(0, 30), R"({"app_build":"0.4.5","app_vers)");
  EXPECT_EQ(*read_captured_event(sorted), minimal());

  std::string with_nulls(kMinimal);
  // Position size - 1 is just before the closing brace, so the new members join the same object.
  with_nulls.insert(with_nulls.size() - 1,
                    R"(,"duration_ms":null,"action_id":null,"operation_id":null,"plan":null)");
  auto read = read_captured_event(with_nulls);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, minimal());
  EXPECT_EQ(captured_event_text(*read), kMinimal);

  std::string version_two(kMinimal);
  // The first ":1," in the text belongs to schema_version, so no other field is touched.
  version_two.replace(version_two.find(":1,"), 3, ":2,");
  EXPECT_EQ(read_captured_event(version_two)->schema_version, 2);
}

TEST(CapturedEvent, ReaderRefusals) {
  // Replaces the first occurrence of `from`. The fragment must occur in kMinimal: otherwise find()
  // gives npos and replace() throws.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kMinimal);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Covers unknown, repeated and missing keys, names outside their set, wrong types and trailing
  // content. The forms 1.0 and 1e0 are refused although their value is whole, and
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  const std::string cases[] = {
      with(R"("event_name")", R"("extra":1,"event_name")"),
      with(R"("project":"vpn")", R"("project":"vpn","project":"vpn")"),
      with(R"("event_name")", R"("plan":null,"plan":null,"event_name")"),
      with(R"("session_id":"00000000-0000-4000-8000-000000000002",)", ""),
      with(R"("0.1.0")", R"("0.1.1")"),
      with(R"("event_name")", R"("action_id":"vpn.nothing","event_name")"),
      with(R"("schema_version":1)", R"("schema_version":1.0)"),
      with(R"("schema_version":1)", R"("schema_version":1e0)"),
      with(R"("schema_version":1)", R"("schema_version":"1")"),
      with(R"("schema_version":1)", R"("schema_version":9223372036854775808)"),
      with(R"("schema_version":1)", R"("schema_version":null)"),
      with(R"("release_channel":"stable")", R"("release_channel":"Stable")"),
      with(R"("event_name")", R"("duration_ms":1.5,"event_name")"),
      with(R"("event_name")", R"("operation_id":7,"event_name")"),
      std::string(kMinimal) + " x",
      std::string(kMinimal) + "{}",
      "[]",
  };
  for (const auto& text : cases) {
    auto read = read_captured_event(text);
    EXPECT_FALSE(read.ok()) << text;
    if (!read.ok()) {
      EXPECT_EQ(read.code(), "invalid_json");
    }
  }
  // The accepted counterparts: white space around the object is allowed where other trailing text
  // is not, and the smallest signed 64-bit integer still fits.
  EXPECT_TRUE(read_captured_event(std::string(" \n") + std::string(kMinimal) + "\t ").ok());
  EXPECT_TRUE(
      read_captured_event(with(R"("schema_version":1)", R"("schema_version":-9223372036854775808)"))
          .ok());
}

}  // namespace
}  // namespace ovrim::analytics
