/*
 * Checks the text form of the analytics identity: the exact bytes written, which variations the
 * reader accepts, and what a new identity contains. One JSON text and one struct hold the same
 * values, so the writer is compared with the text and the reader with the struct. Reader cases are
 * made by editing that text one fragment at a time.
 */
#include "analytics/identity.hpp"

#include <gtest/gtest.h>

namespace ovrim::analytics {
namespace {

// Key order and spacing matter, because the writer's output is compared byte for byte.
// journal_overflow is 2^64-1, which no signed 64-bit integer can hold.
constexpr std::string_view kText =
    R"({"generation":"00000000-0000-4000-8000-00000000000a",)"
    R"("subject":"00000000-0000-4000-8000-00000000000b",)"
    R"("session":"00000000-0000-4000-8000-00000000000c","enabled":true,"last_activity":-5,)"
    R"("high_water":1765000000000,"next_retry":0,"failures":8,)"
    R"("enrolled_expires_at_ms":4070908800000,"diagnostics":{"queued":1,"expired":2,)"
    R"("overflow":3,"rejected":4,"storage_failures":5,"journal_overflow":18446744073709551615}})";

AnalyticsIdentity sample() {
  // next_retry keeps its default, which has to equal the 0 in the text.
  AnalyticsIdentity id;
  id.generation = *common::parse_uuid("00000000-0000-4000-8000-00000000000a");
  id.subject = *common::parse_uuid("00000000-0000-4000-8000-00000000000b");
  id.session = *common::parse_uuid("00000000-0000-4000-8000-00000000000c");
  id.enabled = true;
  id.last_activity = -5;
  id.high_water = 1765000000000;
  id.failures = 8;
  id.enrolled_expires_at_ms = 4070908800000;
  id.diagnostics = {1, 2, 3, 4, 5, 18446744073709551615u};
  return id;
}

TEST(AnalyticsIdentity, TextBytesAndRoundTrip) {
  EXPECT_EQ(identity_text(sample()), kText);
  EXPECT_EQ(*read_identity(kText), sample());
  AnalyticsIdentity none = sample();
  none.enrolled_expires_at_ms.reset();
  const std::string text = identity_text(none);
  EXPECT_NE(text.find(R"("enrolled_expires_at_ms":null)"), std::string::npos);
  EXPECT_EQ(*read_identity(text), none);
}

TEST(AnalyticsIdentity, ReaderRules) {
  // Replaces the first match only. The fragment must occur in the text, otherwise find gives npos
  // and replace throws.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kText);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // failures must fit 32 unsigned bits: 4294967295 is read, 4294967296 is not, and 8.0 is refused
  // although it is whole.
  const Case cases[] = {
      {with(R"("enrolled_expires_at_ms":4070908800000,)", ""), true},
      {with(R"("enabled":true,)", R"("enabled":true,"later":{"x":[1]},)"), true},
      {with(R"("failures":8,)", ""), false},
      {with(R"("failures":8)", R"("failures":8.0)"), false},
      {with(R"("failures":8)", R"("failures":-1)"), false},
      {with(R"("failures":8)", R"("failures":4294967296)"), false},
      {with(R"("failures":8)", R"("failures":4294967295)"), true},
      {with(R"("next_retry":0)", R"("next_retry":0.5)"), false},
      {with(R"("queued":1)", R"("queued":-1)"), false},
      {with(R"("queued":1,)", ""), false},
      {with(R"("enabled":true)", R"("enabled":true,"enabled":true)"), false},
      {with(R"("enabled":true)", R"("enabled":1)"), false},
      {with(R"("subject":"00000000-0000-4000-8000-00000000000b")", R"("subject":"me")"), false},
      {std::string(kText) + " ", true},
      {std::string(kText) + " 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_identity(c.text).ok(), c.ok) << c.text;
}

TEST(AnalyticsIdentity, NewIdentityHasThreeFreshVersion4Ids) {
  const auto id = new_identity(true, 42);
  EXPECT_NE(id.generation, id.subject);
  EXPECT_NE(id.subject, id.session);
  // A version 4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8.
  EXPECT_EQ(id.session.bytes[6] >> 4, 4);
  EXPECT_EQ(id.session.bytes[8] >> 6, 2);
  EXPECT_TRUE(id.enabled);
  EXPECT_EQ(id.enrolled_expires_at_ms, 42);
  EXPECT_EQ(id.diagnostics, AnalyticsDiagnostics{});
}

}  // namespace
}  // namespace ovrim::analytics
