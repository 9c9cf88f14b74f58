/*
 * Runs the operation journal against a real store in a temporary folder and reads the events and
 * operations tables back to see what was written. Small helpers start an operation or report a
 * step, with one fixed operation id as the default. Reopening the store keeps the folder, so the
 * records survive, which lets a test play a restart into another release. Since ignored and
 * refused steps also succeed, the tests tell them apart by the event count and the rejected
 * counter.
 */
#include "analytics/operations.hpp"

#include <gtest/gtest.h>

#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kNow;

const common::Uuid kOp = *common::parse_uuid("0e7f4c4a-9b59-4c55-8e3a-5f4b8c2d1a01");

std::string new_id() { return common::format_uuid(common::new_uuid_v4()); }

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen("0.4.5"); }
  // Resetting first closes the old store before the same folder is opened again. Version and build
  // get the same text, so a changed version is a changed release in both parts.
  void reopen(const std::string& version) {
    store_.reset();
    AnalyticsConfig config = allowed_config(dir_.path());
    config.app_version = config.app_build = version;
    auto store = QueueStore::open(config);
    ASSERT_TRUE(store) << store.error().detail;
    store_ = std::move(store).value();
    ASSERT_TRUE(store_->save_identity());
  }
  // Stored events other than session starts, in capture order.
  std::vector<CapturedEvent> events() {
    // Events captured at the same time are ordered by id, and the ids are random, so tests must
    // not rely on the order of such a pair.
    std::vector<CapturedEvent> out;
    auto st = store_->database().prepare("SELECT payload FROM events ORDER BY captured,id");
    while (st->step().value()) {
      auto e = read_captured_event(st->column_text(0));
      EXPECT_TRUE(e);
      if (e && e->get(Field::event_name) != event_names::session_started) out.push_back(*e);
    }
    return out;
  }
  // Gives an empty string when the operation has no row, which the overflow test uses to see what
  // was removed.
  std::string payload(const common::Uuid& id) {
    auto st = store_->database().prepare("SELECT payload FROM operations WHERE id=?");
    st->text(1, common::format_uuid(id));
    return st->step().value() ? st->column_text(0) : std::string();
  }
  void start(Member action, std::int64_t t = kNow, const common::Uuid& id = kOp,
             std::optional<Release> expected = std::nullopt) {
    ASSERT_TRUE(start_operation(*store_, id, action, triggers::user, expected, new_id(), t, true));
  }
  // Asserts only that the call did not fail. Whether the step was reported, ignored or refused has
  // to be checked afterwards.
  void step(std::int64_t t, std::optional<Member> stage, std::optional<Member> outcome,
            std::optional<Member> category = std::nullopt, const common::Uuid& id = kOp) {
    ASSERT_TRUE(advance_operation(*store_, id, new_id(), t, stage, outcome, category));
  }
  std::uint64_t rejected() { return store_->identity().diagnostics.rejected; }

  // Declared before the store, so it is destroyed after it and the folder outlives the open
  // database.
  platform::testing::TempFolder dir_;
  std::unique_ptr<QueueStore> store_;
};

TEST_F(OperationsTest, ConnectReportsEachStepOnceAndEndsOnThePathConfirmed) {
  start(actions::connect);
  step(kNow + 10, stages::command_accepted, std::nullopt);
  step(kNow + 20, stages::engine_ready, outcomes::succeeded);
  step(kNow + 25, stages::engine_ready, outcomes::succeeded);  // repeated: ignored
  step(kNow + 30, stages::vpn_path_confirmed, outcomes::succeeded);
  step(kNow + 40, std::nullopt, outcomes::failed);  // after the end: ignored

  const auto e = events();
  // The start and three steps give four events; the repeated engine_ready and the late failure add
  // none.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].get(Field::event_name), event_names::action_started);
  EXPECT_EQ(e[0].operation_id, common::format_uuid(kOp));
  EXPECT_EQ(e[1].get(Field::event_name), event_names::action_accepted);
  EXPECT_EQ(e[1].get(Field::stage), stages::command_accepted);
  EXPECT_FALSE(e[1].has(Field::outcome));
  EXPECT_EQ(e[1].duration_ms, 10);
  EXPECT_EQ(e[2].get(Field::event_name), event_names::action_completed);
  EXPECT_EQ(e[2].get(Field::stage), stages::engine_ready);
  EXPECT_EQ(e[2].get(Field::outcome), outcomes::succeeded);
  EXPECT_EQ(e[3].get(Field::stage), stages::vpn_path_confirmed);
  // Durations count from the start, not from the step before: the path is confirmed at +30, ten
  // after engine_ready, and reports 30.
  EXPECT_EQ(e[3].duration_ms, 30);
  EXPECT_EQ(e[3].session_id, e[0].session_id);
  // kNow is 1765000000000 ms, so the step's own time shows as .030, not the start's .000 copied
  // along with the event.
  EXPECT_EQ(e[3].occurred_at, "2025-12-06T05:46:40.030Z");
  EXPECT_EQ(rejected(), 0u);

  const std::string text = payload(kOp);
  // Step markers carry their own quotes, hence the escapes, while terminal has none and cannot
  // clash with them. A quote sorts before any letter, which puts terminal last.
  EXPECT_NE(
      text.find(R"(,"started":1765000000000,"observed":["\"command_accepted\"",)"
                R"("\"engine_ready\"","\"vpn_path_confirmed\"","terminal"],"expected":null})"),
      std::string::npos)
      << text;
}

TEST_F(OperationsTest, RefusedStepsCountAsRejectedAndChangeNothing) {
  struct Case {
    const char* name;
    Member action;
    std::optional<Member> stage;
    std::optional<Member> outcome;
    std::optional<Member> category;
    bool refused;
    bool ends;
  };
  const Member network = 0;
  // The two flags are independent: refused means the counter rises and the record stays as it was,
  // ends means the terminal marker is written. The last case has neither, so its step is reported
  // but the operation stays open.
  const std::vector<Case> cases = {
      {"connect succeeded without a stage",
       actions::connect,
       {},
       outcomes::succeeded,
       {},
       true,
       false},
      {"disconnect succeeded", actions::disconnect, {}, outcomes::succeeded, {}, false, true},
      {"engine_ready for a disconnect",
       actions::disconnect,
       stages::engine_ready,
       outcomes::succeeded,
       {},
       true,
       false},
      {"failed with a category", actions::connect, {}, outcomes::failed, network, false, true},
      {"cancelled with a category",
       actions::disconnect,
       {},
       outcomes::cancelled,
       network,
       true,
       false},
      {"finish without outcome", actions::update, {}, {}, {}, false, false},
  };
  for (const auto& c : cases) {
    reopen("0.4.5");
    // The rows survive the reopening. Without this delete the next start would find the same
    // operation id and do nothing.
    ASSERT_TRUE(store_->database().exec("DELETE FROM operations; DELETE FROM events"));
    // Compared as a difference, so refusals counted in earlier cases do not matter.
    const std::uint64_t before = rejected();
    start(c.action);
    const std::string started = payload(kOp);
    step(kNow + 5, c.stage, c.outcome, c.category);
    EXPECT_EQ(rejected(), before + (c.refused ? 1 : 0)) << c.name;
    // A refused step leaves the start event alone; an accepted one adds a second.
    EXPECT_EQ(events().size(), c.refused ? 1u : 2u) << c.name;
    if (c.refused) {
      EXPECT_EQ(payload(kOp), started) << c.name;
    }
    EXPECT_EQ(payload(kOp).find("terminal") != std::string::npos, c.ends) << c.name;
  }
  // The finish without outcome is remembered as the marker null.
  EXPECT_NE(payload(kOp).find(R"("observed":["null"])"), std::string::npos) << payload(kOp);
}

TEST_F(OperationsTest, StepsOutsideTheDayAfterTheStartOrOfAnotherSubjectAreIgnored) {
  start(actions::connect);
  // These two steps miss the window by one millisecond on either side. The same stage is then
  // accepted at exactly 24 hours, which also shows that an ignored step leaves no marker behind.
  step(kNow - 1, stages::command_accepted, std::nullopt);
  step(kNow + kOperationWindowMs + 1, stages::command_accepted, std::nullopt);
  EXPECT_EQ(events().size(), 1u);
  step(kNow + kOperationWindowMs, stages::command_accepted, std::nullopt);
  EXPECT_EQ(events().size(), 2u);

  const common::Uuid other = common::new_uuid_v4();
  start(actions::disconnect, kNow, other);
  // Changed after the start, so the record still names the former subject and the next step no
  // longer matches.
  store_->identity().subject = common::new_uuid_v4();  // as after a purge
  step(kNow + 1, std::nullopt, outcomes::succeeded, std::nullopt, other);
  // Two events from the connect plus the start of the disconnect; its success is not reported.
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(rejected(), 0u);
}

TEST_F(OperationsTest, StartingAnOperationTwiceStoresNothingTheSecondTime) {
  start(actions::connect);
  const std::string first = payload(kOp);
  start(actions::connect, kNow + 100);
  // An equal payload shows that the start time stayed at kNow and did not move to kNow + 100.
  EXPECT_EQ(payload(kOp), first);
  EXPECT_EQ(events().size(), 1u);
  // An action that is not an operation is refused.
  ASSERT_TRUE(start_operation(*store_, common::new_uuid_v4(), 0, triggers::user, std::nullopt,
                              new_id(), kNow, true));
  EXPECT_EQ(rejected(), 1u);
}

TEST_F(OperationsTest, The257thOperationPushesOutTheOldest) {
  ASSERT_TRUE(store_->with_transaction([&]() -> common::Status {
    // Ids count down while start times go up. The first two rows, ending in 255 and 254, share
    // kNow, so choosing by insertion order would remove 255 and choosing by id removes 254.
    for (int i = 0; i < 256; ++i) {
      char id[40];
      // The decimal counter fills the last twelve digits of the UUID; decimal digits are valid
      // hex, so it parses. The text takes 36 characters and a terminator.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 255 - i);
      // Two rows share the smallest start time: the smaller id goes first.
      const std::int64_t started = i < 2 ? kNow : kNow + i;
      if (auto st = start_operation(*store_, *common::parse_uuid(id), actions::connect,
                                    triggers::user, std::nullopt, new_id(), started, true);
          !st) {
        return st;
      }
    }
    return {};
  }));
  // Exactly 256 rows are still within the limit.
  EXPECT_EQ(store_->identity().diagnostics.journal_overflow, 0u);
  start(actions::disconnect, kNow + 1000);
  EXPECT_EQ(store_->identity().diagnostics.journal_overflow, 1u);
  // Of the two oldest rows, the one with the smaller id went.
  EXPECT_TRUE(payload(*common::parse_uuid("00000000-0000-4000-8000-000000000254")).empty());
  EXPECT_FALSE(payload(*common::parse_uuid("00000000-0000-4000-8000-000000000255")).empty());
  auto count = store_->database().prepare("SELECT count(*) FROM operations");
  ASSERT_TRUE(count->step().value());
  // The new row took the place of the removed one, so the table is back at its limit.
  EXPECT_EQ(count->column_integer(0), 256);
}

TEST_F(OperationsTest, UpdateCompletesWhenItsReleaseRunsAndEachReleaseIsReportedOnce) {
  const Release next{"0.4.6", "0.4.6", channels::stable};
  start(actions::update, kNow, kOp, next);
  // No release is stored yet, so the first call reports 0.4.5 and the second finds it unchanged.
  // Neither finishes the update, which expects 0.4.6.
  ASSERT_TRUE(observe_release(*store_, new_id(), kNow + 10, true));
  ASSERT_TRUE(observe_release(*store_, new_id(), kNow + 20, true));
  auto e = events();
  ASSERT_EQ(e.size(), 2u);  // the start and one release_observed for 0.4.5
  EXPECT_EQ(e[1].get(Field::event_name), event_names::release_observed);

  // Plays the restart after the update was installed: same records, new running release.
  reopen("0.4.6");
  ASSERT_TRUE(observe_release(*store_, new_id(), kNow + 5000, true));
  // Adds nothing, because 0.4.6 is now the stored release and the update already has its terminal
  // marker.
  ASSERT_TRUE(observe_release(*store_, new_id(), kNow + 6000, true));
  e = events();
  ASSERT_EQ(e.size(), 4u);
  // Both were stored at the same time: put them in a known order.
  if (e[2].get(Field::event_name) != event_names::release_observed) std::swap(e[2], e[3]);
  EXPECT_EQ(e[2].get(Field::event_name), event_names::release_observed);
  EXPECT_EQ(e[2].app_version, "0.4.6");
  EXPECT_EQ(e[3].get(Field::event_name), event_names::action_completed);
  EXPECT_EQ(e[3].get(Field::outcome), outcomes::succeeded);
  EXPECT_EQ(e[3].duration_ms, 5000);
  // The completion is a copy of the start event, so it names the release the update began on,
  // while release_observed names the new one.
  EXPECT_EQ(e[3].app_version, "0.4.5");
  EXPECT_EQ(e[3].app_build, "0.4.5");
  EXPECT_NE(payload(kOp).find("terminal"), std::string::npos);
  auto stored = store_->load_metadata("release");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, R"({"version":"0.4.6","build":"0.4.6","channel":"stable"})");
}

TEST_F(OperationsTest, OperationRecordReadsKeysInAnyOrder) {
  start(actions::update, kNow, kOp, Release{"1.0", "1", channels::beta});
  auto op = load_operation(*store_, common::format_uuid(kOp));
  ASSERT_TRUE(op && *op);
  // Reading a record and writing it again must give the stored bytes back.
  EXPECT_EQ(operation_text(**op), payload(kOp));
  const std::string start_text = captured_event_text((*op)->start);
  // Covers an unknown key, a repeated marker, a negative start time and a missing expected in one
  // record.
  auto reordered = read_operation(R"({"x":[1],"observed":["b","a","b"],"started":-5,"start":)" +
                                  start_text + "}");
  ASSERT_TRUE(reordered) << reordered.error().detail;
  EXPECT_EQ(reordered->observed, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(reordered->started, -5);
  EXPECT_FALSE(reordered->expected);
  // In order: start missing, started missing, a fractional started, a repeated key, and a marker
  // that is a number.
  for (const std::string& bad : std::vector<std::string>{
           R"({"observed":[],"started":1})", R"({"start":)" + start_text + R"(,"observed":[]})",
           R"({"start":)" + start_text + R"(,"started":1.5,"observed":[]})",
           R"({"start":)" + start_text + R"(,"started":1,"started":1,"observed":[]})",
           R"({"start":)" + start_text + R"(,"started":1,"observed":[1]})"}) {
    EXPECT_FALSE(read_operation(bad)) << bad;
  }
  // A payload that does not read fails the step that reads it.
  ASSERT_TRUE(store_->database().exec("UPDATE operations SET payload='{}'"));
  // {} is valid JSON but lacks the required keys, so reading it fails. Unlike a missing row, this
  // comes back as an error.
  EXPECT_FALSE(advance_operation(*store_, kOp, new_id(), kNow + 1, std::nullopt, outcomes::failed,
                                 std::nullopt));
  EXPECT_FALSE(observe_release(*store_, new_id(), kNow + 1, true));
}

}  // namespace
}  // namespace ovrim::analytics
