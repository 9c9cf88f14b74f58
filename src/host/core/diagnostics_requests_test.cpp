// The two requests answered without an operation.

#include <thread>

#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using testing::HostTest;
using testing::service_reply;

class DiagnosticsRequests : public HostTest {};

TEST_F(DiagnosticsRequests, SignedOutWithoutTheHelperGivesStateKeysOnly) {
  {
    std::lock_guard lock(host_->state_mutex);
    // Set directly in the state object, so that one of the looked-up keys has a value while
    // "wireguardBackend" below has none.
    set_state_text(host_->state.object, "setupState", "ready");
  }
  const auto reply = ask(R"({"operation":"diagnostics","skipHelper":true})");
  ASSERT_TRUE(reply.ok()) << reply.code();
  EXPECT_EQ(reply_text(member(reply, "helper")),
            R"({"available":false,"jsonl":"","truncated":false})");
  const auto state = member(reply, "state");
  // Without a session the account keys are absent, not null, unlike state keys that have no value.
  EXPECT_EQ(state.find("subject"), nullptr);
  EXPECT_EQ(state.find("username"), nullptr);
  EXPECT_EQ(state.find("phase")->as_string(), "disconnected");
  EXPECT_EQ(state.find("setupState")->as_string(), "ready");
  EXPECT_TRUE(state.find("wireguardBackend")->is_null());
  // With "skipHelper" true nothing may be sent to the service at all.
  EXPECT_TRUE(service_->sent().empty());
}

TEST_F(DiagnosticsRequests, TheHelperSectionIsTheServicesExcerpt) {
  auto reply = service_reply("disconnected");
  reply.diagnostics = pipe::Snapshot{true, true, "{\"a\":1}\n"};
  // One reply is supplied and the first request uses it up, which leaves the second request with a
  // failed exchange.
  service_->answer(reply);
  const auto answer = ask(R"({"operation":"diagnostics"})");
  EXPECT_EQ(reply_text(member(answer, "helper")),
            R"({"available":true,"jsonl":"{\"a\":1}\n","truncated":true})");
  // A failed exchange gives the empty section.
  EXPECT_EQ(reply_text(member(ask(R"({"operation":"diagnostics"})"), "helper")),
            R"({"available":false,"jsonl":"","truncated":false})");
}

TEST_F(DiagnosticsRequests, TheStateSummaryNeverWaitsForTheStateLock) {
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // A second thread owns the state lock for the whole request. The "held" flag ensures that it has
  // the lock before the request starts, and "done" is set only after the reply, so a request that
  // waited for the lock would hang here instead of passing late.
  std::thread holder([&] {
    std::lock_guard lock(host_->state_mutex);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto reply = ask(R"({"operation":"diagnostics","skipHelper":true})");
  done = true;
  holder.join();
  ASSERT_TRUE(reply.ok());
  // The request still succeeds; only the state keys are dropped.
  EXPECT_EQ(member(reply, "state").find("phase"), nullptr);
}

TEST_F(DiagnosticsRequests, AReportNeedsTheSignedInSubject) {
  // The token step fails first, so the subject is not compared yet.
  const auto no_session = ask(R"({"operation":"reportDiagnostics","subject":"42"})");
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.code(), "signInRequired");
  {
    // The session is placed straight into the vault under its lock, which makes 42 the signed-in
    // user for the cases below.
    std::lock_guard lock(host_->backend().vault_lock);
    host_->backend().vault.session =
        Session{42, common::SecretString("demo"), common::SecretString("token"),
                common::SecretString("refresh"), 4'000'000'000};
  }
  clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  // A number, a leading zero and another user's id: none is the exact text "42", so each is
  // refused before a report is built.
  for (const char* subject : {R"(42)", R"("042")", R"("43")"}) {
    const auto reply =
        ask(std::string(R"({"operation":"reportDiagnostics","subject":)") + subject + "}");
    ASSERT_FALSE(reply.ok()) << subject;
    EXPECT_EQ(reply.code(), "signInRequired") << subject;
  }
}

}  // namespace
}  // namespace ovrim::host
