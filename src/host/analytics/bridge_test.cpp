// The host's analytics bridge against a recording sink: the interaction checks, the outcome of a
// code word, and the pending connect and disconnect operations matched by generation.

#include "host/analytics/bridge.hpp"

#include "analytics/operations.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace ovrim::host {
namespace {

using analytics::Field;
using common::json::Value;

// Keeps each request in arrival order, so a test can name one by its index. A refresh is only
// counted here, so any change to the pending records after one comes from HostAnalytics itself.
class Recorder final : public AnalyticsSink {
 public:
  void capture(analytics::CaptureRequest request) override {
    captured.push_back(std::move(request));
  }
  void set_active(bool) override {}
  void refresh_enabled() override { ++refreshed; }
  std::vector<analytics::CaptureRequest> captured;
  int refreshed = 0;
};

// The part owns the sink and the tests look into it through a plain pointer, so recorder is usable
// only while part lives.
struct Bridge : ::testing::Test {
  Bridge() {
    auto sink = std::make_unique<Recorder>();
    // Taken before the move, because sink is null after it.
    recorder = sink.get();
    part = std::make_unique<HostAnalytics>(std::move(sink));
  }
  // The result of member_of is dereferenced unchecked, so name has to be one the field knows.
  static analytics::Member m(Field field, std::string_view name) {
    return *analytics::member_of(field, name);
  }
  std::unique_ptr<HostAnalytics> part;
  Recorder* recorder = nullptr;
};

TEST_F(Bridge, InteractionsAreCapturedOnlyWhenEveryCheckPasses) {
  struct Case {
    const char* request;
    bool captured;
  };
  // Several rows differ from a neighbour in one member, which shows the rule at work. The toggle
  // is captured with a state and refused without one, and a tab selection passes with screen
  // "routing" but fails with "home" or with no screen. The download from "settings" carries a
  // state and fails, while from "connection" it passes.
  const Case cases[] = {
      {R"({"analyticsAction":"vpn.routing.toggle","analyticsPlacement":"settings","analyticsState":"on"})",
       true},
      {R"({"analyticsAction":"vpn.routing.toggle","analyticsPlacement":"settings"})", false},
      {R"({"analyticsAction":"vpn.download","analyticsPlacement":"settings","analyticsState":"on"})",
       false},
      {R"({"analyticsAction":"vpn.tab.select","analyticsPlacement":"settings","screen":"routing"})",
       true},
      {R"({"analyticsAction":"vpn.tab.select","analyticsPlacement":"settings","screen":"home"})",
       false},
      {R"({"analyticsAction":"vpn.tab.select","analyticsPlacement":"settings"})", false},
      {R"({"analyticsAction":"vpn.plan","analyticsPlacement":"account","screen":"account"})",
       false},
      {R"({"analyticsAction":"vpn.download","analyticsPlacement":"hero"})", false},
      {R"({"analyticsAction":"vpn.download","analyticsPlacement":"footer"})", false},
      {R"({"analyticsAction":"","analyticsPlacement":"settings"})", false},
      {R"({"analyticsAction":7,"analyticsPlacement":"settings"})", false},
      {R"({"analyticsAction":"vpn.download","analyticsPlacement":"connection"})", true},
      // An unknown toggle state counts as absent.
      {R"({"analyticsAction":"vpn.download","analyticsPlacement":"connection","analyticsState":"maybe"})",
       true},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the size is 1 or 0 for that row alone.
    recorder->captured.clear();
    parse_analytics_interaction(*part, *common::json::parse(c.request));
    EXPECT_EQ(recorder->captured.size(), c.captured ? 1u : 0u) << c.request;
  }
  recorder->captured.clear();
  parse_analytics_interaction(
      *part,
      *common::json::parse(
          R"({"analyticsAction":"vpn.tab.select","analyticsPlacement":"account","screen":"updates"})"));
  // Both calls throw on a mismatch: at(0) when nothing was captured, std::get when the record is
  // of another type.
  const auto& toggled = std::get<analytics::ControlToggled>(recorder->captured.at(0));
  EXPECT_EQ(toggled.screen, m(Field::screen_id, "updates"));
  EXPECT_EQ(toggled.control_state, analytics::absent(Field::control_state));
  EXPECT_EQ(toggled.action, m(Field::action_id, "vpn.tab.select"));
}

TEST_F(Bridge, ACodeWordGivesItsOutcomeAndCategory) {
  const auto category = [](const char* n) { return m(Field::failure_category, n); };
  namespace o = analytics::outcomes;
  // Words are matched with their case: "cancelled" is an outcome of its own without a category,
  // while "Cancelled" ends as failed with "unknown". So does "timeout", which is not counted as a
  // network failure.
  const std::tuple<const char*, analytics::Member, std::optional<analytics::Member>> cases[] = {
      {"cancelled", o::cancelled, std::nullopt},
      {"Cancelled", o::failed, category("unknown")},
      {"timeout", o::failed, category("unknown")},
      {"networkUnavailable", o::failed, category("network")},
      {"unavailable", o::failed, category("network")},
      {"approvalRequired", o::failed, category("permission")},
      {"signInRequired", o::failed, category("authentication")},
      {"forbidden", o::failed, category("authentication")},
  };
  for (const auto& [word, outcome, cat] : cases) {
    EXPECT_EQ(outcome_of(word), std::make_pair(outcome, cat)) << word;
  }
  const common::Uuid id = common::new_uuid_v4();
  failure_category(*part, id, "setupRequired");
  const auto& finished = std::get<analytics::OperationFinished>(recorder->captured.at(0));
  EXPECT_EQ(finished.operation_id, id);
  EXPECT_EQ(finished.failure_category, category("permission"));
}

TEST_F(Bridge, PendingOperationsCloseOnlyUnderTheirGeneration) {
  const common::Uuid id = common::new_uuid_v4();
  // The connect is pending under generation 3; the replies below name 4 and then 3.
  part->set_connect({true, id, 3});
  pipe::Reply connected = pipe::zero_reply("connected");
  connected.connected = true;
  track_connection_outcome(*part, 4, connected);  // a newer generation: left pending
  EXPECT_TRUE(part->connect().pending);
  track_connection_outcome(*part, 3, connected);
  EXPECT_FALSE(part->connect().pending);
  const auto& stage = std::get<analytics::OperationStage>(recorder->captured.at(0));
  EXPECT_EQ(stage.operation_id, id);
  EXPECT_EQ(stage.stage, analytics::stages::engine_ready);

  // A disconnect started over a tracked connect finishes the connect as cancelled.
  part->set_connect({true, id, 5});
  const common::Uuid leaving = start_disconnect_operation(*part, 5);
  EXPECT_FALSE(part->connect().pending);
  // Index 1 also proves that the reply for generation 4 captured nothing, since an extra record
  // would have moved this one.
  EXPECT_EQ(std::get<analytics::OperationFinished>(recorder->captured.at(1)).outcome,
            analytics::outcomes::cancelled);
  // After a refresh, a disconnected reply captures nothing.
  refresh_enabled(*part);
  EXPECT_EQ(recorder->refreshed, 1);
  const auto before = recorder->captured.size();
  // The refresh dropped the pending disconnect, so this reply finds nothing to close although its
  // generation is the same.
  track_connection_outcome(*part, 5, pipe::zero_reply("disconnected"));
  EXPECT_EQ(recorder->captured.size(), before);
  // Without the refresh it closes as succeeded.
  part->set_disconnect({true, leaving, 5});
  // The same reply and generation as before; only the record put back by hand makes the
  // difference.
  track_connection_outcome(*part, 5, pipe::zero_reply("disconnected"));
  EXPECT_EQ(std::get<analytics::OperationFinished>(recorder->captured.back()).outcome,
            analytics::outcomes::succeeded);
}

// Without a sink there is nothing to capture into, yet callers still get distinct ids and pending
// records that a refresh clears.
TEST(BridgeWithoutClient, CapturesNothingButStillHandsOutUpdateIds) {
  HostAnalytics part;
  const auto a = capture_update_started(part, "0.4.6");
  const auto b = capture_update_started(part, "0.4.6");
  EXPECT_NE(a, b);
  // The high four bits of byte 6 hold the UUID version, so a byte of 0x4a, for example, gives 4.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  part.set_connect({true, a, 1});
  refresh_enabled(part);  // still clears the records
  EXPECT_FALSE(part.connect().pending);
}

}  // namespace
}  // namespace ovrim::host
