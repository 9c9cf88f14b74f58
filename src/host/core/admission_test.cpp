// Admission of host operations under real concurrency on one runtime: an ordinary operation is
// refused while another is held open, status never waits, a queued connect gives way to a
// pre-empting operation, and an error is recorded only by the operation that is still current.

#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host {
namespace {

using testing::HostTest;
using testing::Value;

class Admission : public HostTest {
 protected:
  bool ran(HostOperation operation) {
    const auto ops = log_.operations();
    return std::find(ops.begin(), ops.end(), operation) != ops.end();
  }
};

TEST_F(Admission, AnOrdinaryOperationIsRefusedAtOnceWhileAnotherIsHeldOpen) {
  log_.held = {HostOperation::kSettings};
  auto first = request(R"({"operation":"settings"})");
  ASSERT_TRUE(run_until([&] { return ran(HostOperation::kSettings); }));

  // Both answer without waiting for the held one.
  const auto second = ask(R"({"operation":"countryRouting"})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(member(second, "error").as_string(), "busy");
  EXPECT_TRUE(member(second, "busy").as_bool());
  const auto status = ask(R"({"operation":"status"})");
  EXPECT_TRUE(member(status, "busy").as_bool());
  EXPECT_TRUE(member(status, "error").is_null());  // "busy" was never stored
  EXPECT_GT(member(status, "revision").as_unsigned(), member(second, "revision").as_unsigned());
  EXPECT_FALSE(ran(HostOperation::kCountryRouting));

  release_one();
  const auto done = finish(std::move(first));
  EXPECT_FALSE(member(done, "busy").as_bool());
  EXPECT_EQ(host_->in_flight.load(), 0u);
}

TEST_F(Admission, AQueuedConnectIsCancelledByADisconnectThatArrivesWhileItWaits) {
  log_.held = {HostOperation::kSettings};
  auto holder = request(R"({"operation":"settings"})");
  ASSERT_TRUE(run_until([&] { return ran(HostOperation::kSettings); }));
  auto connect = operate(R"({"operation":"connect"})");
  ASSERT_TRUE(run_until([&] { return host_->in_flight.load() == 2; }));
  auto disconnect = operate(R"({"operation":"disconnect"})");
  ASSERT_TRUE(run_until([&] { return host_->in_flight.load() == 3; }));

  release_one();
  const common::Status connected = finish(std::move(connect));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.code(), "cancelled");
  EXPECT_TRUE(finish(std::move(disconnect)).ok());
  (void)finish(std::move(holder));
  EXPECT_EQ(log_.operations(), (std::vector{HostOperation::kSettings, HostOperation::kDisconnect}));
  EXPECT_EQ(host_->in_flight.load(), 0u);
  // The disconnect was followed as an analytics operation.
  const auto captured = sink_->taken();
  ASSERT_FALSE(captured.empty());
  EXPECT_TRUE(std::holds_alternative<analytics::OperationStarted>(captured.back()));
}

TEST_F(Admission, OperationsWithoutEffectInThePhaseNeedNoTurn) {
  log_.held = {HostOperation::kSettings};
  auto holder = request(R"({"operation":"settings"})");
  ASSERT_TRUE(run_until([&] { return ran(HostOperation::kSettings); }));
  const auto generation = host_->generation.load();
  // Not signing in: nothing to cancel, no "busy" and no waiting.
  const auto reply = ask(R"({"operation":"cancelSignIn"})");
  EXPECT_TRUE(member(reply, "error").is_null());
  EXPECT_EQ(host_->generation.load(), generation);
  release_one();
  (void)finish(std::move(holder));
  EXPECT_FALSE(ran(HostOperation::kCancelSignIn));
}

TEST_F(Admission, TheErrorOfAnOperationOvertakenByAPreemptingOneIsNotRecorded) {
  log_.held = {HostOperation::kSettings};
  log_.failures[HostOperation::kSettings] = "unavailable";
  log_.failures[HostOperation::kDevices] = "forbidden";
  auto holder = operate(R"({"operation":"settings"})");
  ASSERT_TRUE(run_until([&] { return ran(HostOperation::kSettings); }));
  auto quit = operate(R"({"operation":"quit"})");
  ASSERT_TRUE(run_until([&] { return host_->in_flight.load() == 2; }));
  release_one();
  EXPECT_EQ(finish(std::move(holder)).code(), "unavailable");
  EXPECT_TRUE(finish(std::move(quit)).ok());
  {
    std::lock_guard lock(host_->state_mutex);
    EXPECT_EQ(host_->state.object.count("error"), 1u);
    EXPECT_TRUE(host_->state.object["error"].is_null());
  }
  // An operation that is still current records its word.
  EXPECT_EQ(member(ask(R"({"operation":"devices"})"), "error").as_string(), "forbidden");
}

TEST_F(Admission, EachOperationRunsWithItsOwnGenerationAndTheRequestsTrace) {
  (void)ask(R"({"operation":"signOut"})");
  (void)ask(R"({"operation":"settings"})");
  std::lock_guard lock(log_.mutex);
  ASSERT_EQ(log_.runs.size(), 2u);
  EXPECT_EQ(log_.runs[0].generation, 1u);  // bumped by the pre-empting sign-out
  EXPECT_EQ(log_.runs[1].generation, 1u);
  ASSERT_TRUE(log_.runs[0].trace && log_.runs[1].trace);
  EXPECT_NE(*log_.runs[0].trace, *log_.runs[1].trace);
  EXPECT_EQ(log_.runs[0].trace->bytes[6] >> 4, 4);  // version 4
}

TEST_F(Admission, TheRoutingNoticeIsClearedOutsideTheGate) {
  {
    std::lock_guard lock(host_->state_mutex);
    host_->state.preferences.routing_notice = true;
    host_->state.phase = HostPhase::kUninstalled;
  }
  log_.held = {HostOperation::kSettings};
  auto holder = request(R"({"operation":"settings"})");
  ASSERT_TRUE(run_until([&] { return ran(HostOperation::kSettings); }));
  // Uninstalled: the notice is cleared, no prompt; and it does not wait for the held operation.
  const auto reply = ask(R"({"operation":"restartComputer"})");
  EXPECT_EQ(prompts_.load(), 0);
  EXPECT_FALSE(member(reply, "routingNotice").as_bool());
  EXPECT_NE(read(kPreferencesFile).find(R"("routingNotice":false)"), std::string::npos);
  release_one();
  (void)finish(std::move(holder));
  set_phase(*host_, HostPhase::kDisconnected);
  (void)ask(R"({"operation":"restartComputer"})");
  EXPECT_EQ(prompts_.load(), 1);
}

}  // namespace
}  // namespace ovrim::host
