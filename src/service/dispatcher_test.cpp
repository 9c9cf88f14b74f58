/*
 * Covers the status answer and the handler table without a pipe. The status tests call
 * handle_status directly on a state they build; the table test sends commands through dispatch, so
 * the ownership rule runs as well.
 */
#include "service/dispatcher.hpp"

#include <gtest/gtest.h>

#include "service/test_support.hpp"

namespace ovrim::service {
namespace {

using testing::run_task;

// Comparing the serialized text checks field names, order and nulls together, which comparing
// single members would not.
std::string text_of(const pipe::Reply& reply) {
  return std::string(common::as_text(pipe::serialize_reply(reply)));
}

TEST(Dispatcher, FirstStatusAfterStart) {
  // Not armed and without an update state, which is why the text has "protectionActive" false and
  // "updateProgress" null.
  ServiceState state(false, nullptr);
  EXPECT_EQ(text_of(handle_status(state)),
            R"({"supportsDiagnosticTrace":true,"supportsSessionProtection":true,)"
            R"("protectionActive":false,"phase":"disconnected","connected":false,)"
            R"("version":"0.4.5","error":null,"statisticsAvailable":false,"receivedBytes":0,)"
            R"("sentBytes":0,"policy":null,"routingPolicyVersion":5,"deviceID":null,)"
            R"("updateProgress":null,"updateWorkerWaitingForCaller":false})");
}

TEST(Dispatcher, StatusReportsArmedProtectionAndUpdateProgress) {
  auto update = std::make_shared<UpdateState>();
  // The percentage set here, 40, must come back in the reply, which shows that progress is read
  // from the update state and not from the status record.
  update->set_progress("downloading", "0.4.6", 40);
  ServiceState state(true, update);
  {
    // The block releases the lock before handle_status is called, because that function takes the
    // same lock.
    std::lock_guard lock(state.state_lock);
    state.status.phase = "connecting";
  }
  const auto reply = handle_status(state);
  EXPECT_TRUE(reply.protection_active);
  EXPECT_EQ(reply.phase, "connecting");
  ASSERT_TRUE(reply.update_progress);
  EXPECT_EQ(reply.update_progress->percent, 40);
  // The record itself keeps no capabilities or progress; only the answer has them.
  std::lock_guard lock(state.state_lock);
  EXPECT_FALSE(state.status.supports_diagnostic_trace);
  EXPECT_FALSE(state.status.update_progress);
}

TEST(Dispatcher, TableAnswersOfThisBuild) {
  HandlerTable table;
  auto state = std::make_shared<ServiceState>(false, nullptr);
  const auto ask = [&](pipe::Command command) {
    // The same requester and state serve every question, so the differing answers come from the
    // table entries alone.
    return run_task(
        table.dispatch(std::move(command), Requester{"S-1-5-21-0-0-0-1000", 1, 7}, state));
  };
  const auto status = ask(pipe::Command{pipe::Status{}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "disconnected");
  EXPECT_EQ(ask(pipe::Command{pipe::Traced{}}).code(), "invalid_request");
  // A sample of commands that still have the default entry. Stop is among them, so this loop has
  // to run before the test installs its own stop handler.
  for (auto command : {pipe::Command{pipe::Stop{}}, pipe::Command{pipe::SiteCheck{}},
                       pipe::Command{pipe::Diagnostics{}}, pipe::Command{pipe::InstallUpdate{}}}) {
    EXPECT_EQ(ask(std::move(command)).code(), "serviceUnavailable");
  }
  // The handler returns the requester's owner in the error field, so one comparison proves both
  // that the entry was replaced and that the requester reached the handler unchanged.
  table.set(pipe::CommandVariant::kStop,
            [](pipe::Command, Requester who,
               std::shared_ptr<ServiceState>) -> asio::awaitable<DispatchResult> {
              pipe::Reply reply = pipe::zero_reply("");
              reply.error = who.owner;
              co_return reply;
            });
  EXPECT_EQ(ask(pipe::Command{pipe::Stop{}})->error, "S-1-5-21-0-0-0-1000");
}

}  // namespace
}  // namespace ovrim::service
