// The request entry: malformed requests refused with a clear word and no change, the journal
// records of an operation under the request's trace, the run-journal record, and the
// network-conflict findings attached to a failed connection.

#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using testing::HostTest;
using testing::Value;

class RequestEntry : public HostTest {
 protected:
  // Renders the whole snapshot as text under the state lock, so that two moments can be compared
  // as strings.
  std::string state_text_now() {
    std::lock_guard lock(host_->state_mutex);
    return reply_text(build_snapshot(*host_, host_->state, std::nullopt));
  }
};

TEST_F(RequestEntry, MalformedRequestsAreRefusedAndChangeNothing) {
  // The text around the padding is 31 bytes long, so padding of the limit minus 30 makes it
  // exactly one byte too long.
  const std::string oversized =
      R"({"operation":"status","pad":")" + std::string(kMaxHostRequestBytes - 30, 'x') + R"("})";
  ASSERT_EQ(oversized.size(), kMaxHostRequestBytes + 1);
  // Without one x the text is exactly at the limit and is accepted: the limit itself is allowed.
  std::string at_limit = oversized;
  at_limit.erase(at_limit.find('x'), 1);
  EXPECT_TRUE(parse_host_request(at_limit).ok());

  // These are refused by the parser, before an operation is looked for.
  const std::string texts[] = {
      oversized,
      R"({"operation":"status","operation":"status"})",  // a repeated key
      R"(["status"])",
      R"({"operation":"status"} x)",
      "",
  };
  for (const auto& text : texts) {
    const auto parsed = parse_host_request(text);
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 60);
    EXPECT_EQ(parsed.code(), "invalid_request");
  }

  (void)ask(R"({"operation":"status"})");
  // Taken after a valid status request, so that whatever the first request changes is not counted
  // as a difference.
  const std::string before = state_text_now();
  // These are valid JSON and fail on the operation itself: wrong case, wrong type, an object whose
  // value is not null or which has two keys, or no such key.
  const char* requests[] = {
      R"({"operation":"Status"})",
      R"({"operation":5})",
      R"({"operation":null})",
      R"({"operation":{"status":1}})",
      R"({"operation":{"status":null,"quit":null}})",
      R"({"operation":["status"]})",
      R"({"op":"status"})",
      R"({})",
  };
  for (const char* text : requests) {
    const auto reply = ask(text);
    ASSERT_FALSE(reply.ok()) << text;
    EXPECT_EQ(reply.code(), "invalid_request") << text;
  }
  // Status is answered without running a command, so even the valid request above leaves this log
  // empty.
  EXPECT_TRUE(log_.operations().empty());
  EXPECT_EQ(state_text_now(), before);
  std::lock_guard lock(journal_mutex_);
  ASSERT_FALSE(ipc_.empty());
  // A request whose operation cannot be read is recorded as "unknown" and failed.
  EXPECT_EQ(ipc_.back(), std::make_pair(std::string("unknown"), true));
}

TEST_F(RequestEntry, ARequestTooLongToWriteRunsNothing) {
  Value request = testing::parse(R"({"operation":"settings"})");
  request.as_object().push_back(
      {common::WipingString("pad"),
       Value::make_string(common::WipingString(kMaxHostRequestBytes, 'x'))});
  // The request is handed over as a value, so the parser's size check never sees it. The padding
  // alone has the full permitted length, and the limit applies again when the value is written as
  // text.
  const auto reply = finish(spawn(handle_host_request(*cell_, std::move(request))));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.code(), "invalid_request");
  EXPECT_TRUE(log_.operations().empty());
}

TEST_F(RequestEntry, TheOneKeyObjectFormNamesTheOperation) {
  // The key names the operation and its value has to be null; the same form with the value 1 is
  // refused above.
  const auto reply = ask(R"({"operation":{"devices":null}})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(log_.operations(), std::vector{HostOperation::kDevices});
}

TEST_F(RequestEntry, AnOperationIsJournaledUnderItsRequestsTrace) {
  log_.failures[HostOperation::kDevices] = "forbidden";
  (void)ask(R"({"operation":"status"})");
  const auto reply = ask(R"({"operation":"devices"})");
  // A failed operation still gets a full reply, with its code in the "error" member.
  EXPECT_EQ(member(reply, "error").as_string(), "forbidden");
  std::vector<connection::journal::ServiceEvent> records;
  {
    std::lock_guard lock(journal_mutex_);
    // State changes are journaled into the same list and are left out, so that the two records of
    // the operation can be checked by position.
    for (const auto& r : journal_) {
      if (r.event != connection::journal::ServiceEventKind::stateChanged) records.push_back(r);
    }
    // The shell's run journal hears of both, the failure as such.
    EXPECT_EQ(ipc_,
              (std::vector<std::pair<std::string, bool>>{{"status", false}, {"devices", true}}));
  }
  ASSERT_EQ(records.size(), 2u);  // status is not journaled as an operation
  EXPECT_EQ(records[0].event, connection::journal::ServiceEventKind::operationStarted);
  EXPECT_EQ(records[1].event, connection::journal::ServiceEventKind::operationFinished);
  EXPECT_EQ(records[0].action, "devices");
  EXPECT_EQ(records[1].code, "forbidden");
  EXPECT_TRUE(records[1].durationMs.has_value());
  std::lock_guard lock(log_.mutex);
  // Checked first because two empty optionals would compare equal and hide a missing trace.
  ASSERT_TRUE(records[0].traceId.has_value());
  EXPECT_EQ(records[0].traceId, log_.runs.back().trace);
  // The finish record is tied to the same run through its operation id.
  EXPECT_EQ(records[1].operationId, log_.runs.back().trace);
}

// Two conditions have to hold together: an error code that calls for a scan, and a visible window.
// Null means no findings were attached; an empty list means the scan gave none.
TEST_F(RequestEntry, ConflictFindingsAreAttachedOnlyToAFailedConnectionWhileAWindowShows) {
  conflicts_ = std::vector<ConflictFinding>{{"Other VPN", "othervpn.exe", 4242, "adapter"}};
  log_.failures[HostOperation::kConnect] = "routingFailed";
  ui_visible_ = true;
  EXPECT_EQ(reply_text(member(ask(R"({"operation":"connect"})"), "networkConflicts")),
            R"([{"evidence":"adapter","name":"Other VPN","pid":4242,"process":"othervpn.exe"}])");
  conflicts_ = common::make_error("unknown_error");  // a failed scan gives an empty list
  EXPECT_EQ(reply_text(member(ask(R"({"operation":"connect"})"), "networkConflicts")), "[]");
  // The scan is still set to fail, so attached findings would show as "[]"; null proves that they
  // were left out.
  ui_visible_ = false;
  EXPECT_TRUE(member(ask(R"({"operation":"connect"})"), "networkConflicts").is_null());
  ui_visible_ = true;
  // The window shows again, so now it is the error code alone that keeps the findings out.
  log_.failures[HostOperation::kConnect] = "serviceUnavailable";
  EXPECT_TRUE(member(ask(R"({"operation":"connect"})"), "networkConflicts").is_null());
}

TEST_F(RequestEntry, AnalyticsRequestsAnswerAnEmptyObjectAndCapture) {
  // An unknown onboarding step falls back to a plain screen view.
  const auto view = ask(
      R"({"operation":"analyticsView","analyticsActive":true,"screen":"onboarding","onboardingStep":"nope"})");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(reply_text(*view), "{}");
  (void)ask(
      R"({"operation":"analyticsView","analyticsActive":true,"screen":"onboarding","onboardingStep":"ready"})");
  (void)ask(R"({"operation":"analyticsView","analyticsActive":false,"screen":"settings"})");
  const auto captured = sink_->taken();
  // Three requests give two captures: the known step is captured in place of its screen, and the
  // inactive view captures nothing.
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(std::get<analytics::ScreenViewed>(captured[0]).screen,
            *analytics::member_of(analytics::Field::screen_id, "onboarding"));
  EXPECT_EQ(std::get<analytics::OnboardingStep>(captured[1]).step,
            *analytics::member_of(analytics::Field::onboarding_step, "ready"));
  // The sink hears the activity flag of each request, also of the inactive one.
  EXPECT_EQ(sink_->activity, (std::vector<bool>{true, true, false}));
  std::lock_guard lock(journal_mutex_);
  EXPECT_TRUE(ipc_.empty());
}

TEST_F(RequestEntry, ASuccessfulQuitShowsNoError) {
  {
    std::lock_guard lock(host_->state_mutex);
    // An old error is planted here; the gate clears it once quit gets its turn.
    set_state_text(host_->state.object, "error", "unavailable");
  }
  EXPECT_TRUE(member(ask(R"({"operation":"quit"})"), "error").is_null());
}

}  // namespace
}  // namespace ovrim::host
