/*
 * Checks the mapping in both directions against positions written as literals, so that a listed
 * name that moves in its set fails here. One table drives the name lookups, and two smaller tests
 * cover the absent position and the quoted journal keys.
 */
#include "analytics/value_sets.hpp"

#include <gtest/gtest.h>

namespace ovrim::analytics {
namespace {

TEST(ValueSets, NamesMatchExactlyWithinTheirOwnSet) {
  struct Case {
    Field field;
    std::string_view name;
    std::optional<Member> member;
  };
  // Near misses in case and spaces must find nothing, and one name is tried under several fields:
  // chrome is 3 for platform, 2 for target_platform and route_id, and unknown to browser_os.
  const Case cases[] = {
      {Field::release_channel, "stable", 0},
      {Field::release_channel, "Stable", std::nullopt},
      {Field::release_channel, " stable", std::nullopt},
      {Field::release_channel, "stable ", std::nullopt},
      {Field::release_channel, "unknown", 3},
      {Field::sdk_version, "0.1.0", 0},
      {Field::sdk_version, "0.1.1", std::nullopt},
      {Field::route_id, "not_found", 6},
      {Field::landing_route_id, "not_found", 6},
      {Field::platform, "chrome", 3},
      {Field::target_platform, "chrome", 2},
      {Field::route_id, "chrome", 2},
      {Field::browser_os, "chrome", std::nullopt},
      {Field::platform, "web", 0},
      {Field::target_platform, "web", std::nullopt},
      {Field::browser_os, "linux", 4},
      {Field::platform, "linux", std::nullopt},
      {Field::browser_os, "other", 5},
      {Field::source, "other", 6},
      {Field::placement, "billing", 3},
      {Field::route_id, "billing", 4},
      {Field::action_id, "vpn.connection.connect", 4},
      {Field::action_id, "quennet.entry.save", 21},
      {Field::action_id, "4", std::nullopt},
      {Field::event_name, "page_viewed", 0},
      {Field::project, "tarn-fold", 1},
      {Field::plan, "annual", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_of(c.field, c.name), c.member) << c.name;
    // Only a name that was found has a position to turn back into text.
    if (c.member) {
      EXPECT_EQ(name_of(c.field, *c.member), c.name);
    }
  }
}

TEST(ValueSets, AbsentIsOnePastTheLastMember) {
  EXPECT_EQ(absent(Field::action_id), 22);
  EXPECT_EQ(absent(Field::screen_id), 14);
  EXPECT_EQ(absent(Field::placement), 12);
  EXPECT_EQ(absent(Field::onboarding_step), 12);
  EXPECT_EQ(name_of(Field::action_id, absent(Field::action_id)), "");
}

TEST(ValueSets, JournalKeysAreQuotedNamesOrNull) {
  EXPECT_EQ(stage_key(2), "\"engine_ready\"");
  // The 12 characters of engine_ready plus two quotes.
  EXPECT_EQ(stage_key(2).size(), 14u);
  EXPECT_EQ(stage_key(3).size(), 20u);  // "vpn_path_confirmed" with its quotes
  EXPECT_EQ(outcome_key(1), "\"failed\"");
  EXPECT_EQ(outcome_key(absent(Field::outcome)), "null");
  // The loop stops before the absent value 3, so it shows that no real outcome shares the key of
  // an absent one.
  for (Member m = 0; m < absent(Field::outcome); ++m) EXPECT_NE(outcome_key(m), "null");
}

}  // namespace
}  // namespace ovrim::analytics
