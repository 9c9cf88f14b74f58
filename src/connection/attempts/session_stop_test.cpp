// Ending a session, and the clean-up retry after a stop that failed.

#include "connection/attempts/session_stop.hpp"

#include <gtest/gtest.h>

#include "connection/attempts/attempts_test_support.hpp"
#include "connection/uplinks/uplink_test_support.hpp"
#include "platform/net/testing/fake_net_tables.hpp"

namespace ovrim::connection {
namespace {

using testing::run_to_end;

// Swaps the system for counting fakes, so a test can tell from `listings` and `flushes` whether
// the clean-up retry ran. `steps` points at `tables` and its callbacks capture `this`, so a bench
// has to stay where it was built.
struct CleanupBench {
  CleanupBench() {
    steps.tables = &tables;
    steps.service_data_dir = [this]() -> common::Result<std::filesystem::path> {
      ++data_dir_calls;
      return folder.path();
    };
    // Accepts whatever path it is given, so the protection check plays no part in these results.
    steps.verify_protected_path = [](const std::filesystem::path&) -> common::Status { return {}; };
    steps.flush_dns_cache = [this] { ++flushes; };
  }
  // The coroutine takes its arguments by reference; running it to its end here keeps `slot`,
  // `pending` and `steps` alive for as long as it uses them.
  common::Status stop(std::optional<EngineSession>& slot) {
    return run_to_end(stop_engine_session(slot, pending, steps));
  }

  platform::testing::TempFolder folder;
  platform::net::testing::FakeNetTables tables;
  CleanupSteps steps;
  std::atomic<bool> pending{false};
  int flushes = 0;
  int data_dir_calls = 0;
};

TEST(StopEngineSession, AFailedStopKeepsTheSessionForTheNextCall) {
  CleanupBench bench;
  // One entry per stop of the core: the first fails, the second succeeds.
  auto stops = std::make_shared<std::deque<bool>>(std::deque<bool>{false, true});
  std::optional<EngineSession> slot;
  EngineSession session;
  session.core = std::make_unique<testing::FakeCore>(stops);
  slot.emplace(std::move(session));

  EXPECT_EQ(bench.stop(slot).code(), "cleanupFailed");
  EXPECT_TRUE(slot.has_value());
  EXPECT_TRUE(bench.pending.load());

  // The session stayed in the slot, so this call stops the same core again and uses up the second
  // entry.
  EXPECT_TRUE(bench.stop(slot));
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(bench.pending.load());
  // A session's own stop needs no retry of the system clean-up.
  EXPECT_EQ(bench.tables.listings, 0);
}

// With an empty slot and a clear flag the stop returns before it reaches the retry.
TEST(StopEngineSession, NothingToDoTouchesNothing) {
  CleanupBench bench;
  std::optional<EngineSession> slot;
  EXPECT_TRUE(bench.stop(slot));
  EXPECT_EQ(bench.tables.listings, 0);
  EXPECT_EQ(bench.flushes, 0);
}

TEST(StopEngineSession, CleanupRetry) {
  namespace t = testing;
  struct Case {
    const char* what;
    std::vector<platform::net::RawAdapter> adapters;
    bool listing_fails;
    bool cleared;
  };
  auto down = t::adapter(u"OvrimVPN", 7);
  // Only an operational status of 1 counts as up, so this adapter does not block the clean-up
  // despite its name.
  down.oper_status = 2;
  // A high surrogate with no partner makes the whole alias unconvertible, although it begins with
  // a tunnel name.
  auto bad_alias = t::adapter(std::u16string(u"OvrimVPN") + char16_t(0xD800), 8);
  // In the alias of ten units the zero follows the eight letters of OvrimVPN; the cut there drops
  // the x and leaves a tunnel name.
  const Case cases[] = {
      {"only physical adapters", {t::adapter(u"Ethernet", 3)}, false, true},
      {"our tunnel adapter is still up",
       {t::adapter(u"Ethernet", 3), t::adapter(u"ovrimvpn", 7)},
       false,
       false},
      {"one with a suffix", {t::adapter(u"OvrimVPN 0123456789ab", 7)}, false, false},
      {"a tunnel adapter that is down", {down}, false, true},
      {"an alias that is not UTF-16 is passed over", {bad_alias}, false, true},
      {"the alias ends at its zero",
       {t::adapter(std::u16string(u"OvrimVPN\0x", 10), 7)},
       false,
       false},
      {"interfaces cannot be listed", {}, true, false},
  };
  for (const auto& c : cases) {
    CleanupBench bench;
    // An empty slot together with a set flag is what leads into the retry; with a clear flag each
    // case would succeed without listing an adapter.
    bench.pending = true;
    bench.tables.adapters = c.adapters;
    if (c.listing_fails) bench.tables.listing_error = platform::net::kErrorNotFound;
    std::optional<EngineSession> slot;
    const auto result = bench.stop(slot);
    EXPECT_EQ(result.ok(), c.cleared) << c.what;
    if (!c.cleared) {
      EXPECT_EQ(result.code(), "cleanupFailed") << c.what;
    }
    // The flag has to survive a failed retry so that a later stop tries again. The flush is the
    // retry's last step, so it is counted only when the adapter checks passed.
    EXPECT_EQ(bench.pending.load(), !c.cleared) << c.what;
    EXPECT_EQ(bench.flushes, c.cleared ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace ovrim::connection
