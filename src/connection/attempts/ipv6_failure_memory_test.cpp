// The memory of IPv6 failures per server and uplink network, on a clock the test moves.

#include "connection/attempts/ipv6_failure_memory.hpp"

#include <gtest/gtest.h>

namespace ovrim::connection {
namespace {

using std::chrono::seconds;

TEST(Ipv6FailureMemory, AnEntryLapsesAt1800Seconds) {
  common::ManualClock clock;
  Ipv6FailureMemory memory(clock);
  memory.remember("45.83.220.17", "net-a");
  EXPECT_TRUE(memory.recently_failed("45.83.220.17", "net-a"));
  // Another network, or another server, still tries IPv6.
  EXPECT_FALSE(memory.recently_failed("45.83.220.17", "net-b"));
  EXPECT_FALSE(memory.recently_failed("45.83.220.18", "net-a"));
  clock.advance(seconds(1799));
  EXPECT_TRUE(memory.recently_failed("45.83.220.17", "net-a"));
  clock.advance(seconds(1));
  EXPECT_FALSE(memory.recently_failed("45.83.220.17", "net-a"));
  EXPECT_EQ(memory.size(), 0u);
}

TEST(Ipv6FailureMemory, RefreshAndForget) {
  common::ManualClock clock;
  Ipv6FailureMemory memory(clock);
  memory.forget("a", "b");  // nothing there yet
  memory.remember("a", "b");
  clock.advance(seconds(1000));
  memory.remember("a", "b");
  clock.advance(seconds(1000));
  EXPECT_TRUE(memory.recently_failed("a", "b"));
  memory.forget("a", "b");
  EXPECT_FALSE(memory.recently_failed("a", "b"));
}

TEST(Ipv6FailureMemory, MoreThan63FreshEntriesEmptyTheTable) {
  common::ManualClock clock;
  Ipv6FailureMemory memory(clock);
  for (int i = 0; i < 63; ++i) memory.remember("server", std::to_string(i));
  memory.remember("server", "63");
  EXPECT_EQ(memory.size(), 64u);
  memory.remember("server", "new");
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_TRUE(memory.recently_failed("server", "new"));
  EXPECT_FALSE(memory.recently_failed("server", "0"));

  // Entries that have lapsed are purged first and do not count.
  Ipv6FailureMemory aged(clock);
  for (int i = 0; i < 64; ++i) aged.remember("server", std::to_string(i));
  clock.advance(seconds(1800));
  aged.remember("server", "new");
  EXPECT_EQ(aged.size(), 1u);
}

}  // namespace
}  // namespace ovrim::connection
