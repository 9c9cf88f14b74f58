#include "engine/wireguard/replay.hpp"

#include <gtest/gtest.h>

namespace ovrim::engine::wireguard {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(2));
  EXPECT_TRUE(w.accept(1));  // out of order, still new
  EXPECT_FALSE(w.accept(1));
  EXPECT_TRUE(w.accept(ReplayWindow::kWindow + 2));
  EXPECT_TRUE(w.accept(3));   // exactly at the window's edge
  EXPECT_FALSE(w.accept(1));  // behind the window now
  EXPECT_TRUE(w.accept(ReplayWindow::kWindow + 1));
  EXPECT_FALSE(w.accept(ReplayWindow::kWindow + 2));
}

TEST(ReplayWindow, AJumpClearsTheBitsItSkips) {
  ReplayWindow w;
  for (std::uint64_t c = 0; c < 5000; ++c) ASSERT_TRUE(w.accept(c));
  EXPECT_TRUE(w.accept(1'000'000));
  // Counters in the new window that were never seen are accepted, though their bit positions were
  // used before the jump.
  EXPECT_TRUE(w.accept(1'000'000 - 100));
  EXPECT_FALSE(w.accept(1'000'000 - 100));
  EXPECT_FALSE(w.accept(4999));
}

TEST(ReplayWindow, RefusesCountersAtTheLimit) {
  ReplayWindow w;
  EXPECT_FALSE(w.accept(kRejectAfterMessages));
  EXPECT_FALSE(w.accept(~std::uint64_t{0}));
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 1));
}

}  // namespace
}  // namespace ovrim::engine::wireguard
