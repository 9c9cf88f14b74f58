// Ending a session that runs on a WireGuard NT adapter.

#include <gtest/gtest.h>

#include "connection/attempts/attempts_test_support.hpp"
#include "connection/attempts/session_stop.hpp"
#include "connection/wireguard_nt/nt_test_support.hpp"

namespace ovrim::connection {
namespace {

// A session whose core stops as scripted, on the world's started NT adapter; none when the
// adapter could not be started.
std::optional<EngineSession> nt_session(testing::NtWorld& world, std::deque<bool> stops) {
  auto started = world.start();
  if (!started.ok()) return std::nullopt;
  EngineSession session;
  session.core =
      std::make_unique<testing::FakeCore>(std::make_shared<std::deque<bool>>(std::move(stops)));
  session.nt = std::move(*started);
  return session;
}

TEST(StopEngineSession, TheNtAdapterIsClosedEvenWhenTheCoreDidNotStop) {
  testing::NtWorld world;
  auto slot = nt_session(world, {false, true});
  ASSERT_TRUE(slot);
  std::atomic<bool> pending{false};
  CleanupSteps steps;

  world.log.calls.clear();
  EXPECT_EQ(testing::run_to_end(stop_engine_session(slot, pending, steps)).code(), "cleanupFailed");
  EXPECT_EQ(world.log.calls, (std::vector<std::string>{"down", "route- ::/0", "route- 0.0.0.0/0",
                                                       "route- 45.83.220.17/32", "close"}));
  EXPECT_TRUE(slot.has_value());
  EXPECT_TRUE(pending.load());

  // The next stop finds the adapter closed and only the core left.
  world.log.calls.clear();
  EXPECT_TRUE(testing::run_to_end(stop_engine_session(slot, pending, steps)));
  EXPECT_TRUE(world.log.calls.empty());
  EXPECT_FALSE(slot.has_value());
}

TEST(StopEngineSession, ARouteThatStaysKeepsTheSessionUntilItGoes) {
  testing::NtWorld world;
  auto slot = nt_session(world, {true, true});
  ASSERT_TRUE(slot);
  std::atomic<bool> pending{false};
  CleanupSteps steps;

  world.log.failures["route- 45.83.220.17/32"] = 5;
  EXPECT_EQ(testing::run_to_end(stop_engine_session(slot, pending, steps)).code(), "cleanupFailed");
  EXPECT_TRUE(slot.has_value());
  EXPECT_TRUE(std::filesystem::exists(world.marker()));

  world.log.failures.clear();
  EXPECT_TRUE(testing::run_to_end(stop_engine_session(slot, pending, steps)));
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(pending.load());
  EXPECT_FALSE(std::filesystem::exists(world.marker()));
}

}  // namespace
}  // namespace ovrim::connection
