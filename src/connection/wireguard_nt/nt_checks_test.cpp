/*
 * Exercises the checks made on a running session: the route and adapter verification, the repair
 * of weak-host flags, and the age and saving of the last handshake. The fixture starts a session
 * in a simulated world and then clears the call log and the records, so that expectations see only
 * what the check under test did. Each test changes tables, rows, driver or clocks and reads the
 * outcome from the returned code, the recorded stages or the handshake clock file. A stage reads
 * as token/code/outcome/system error, with "-" and -1 on success.
 */
#include <gtest/gtest.h>

#include "connection/wireguard_nt/nt_session.hpp"
#include "connection/wireguard_nt/nt_test_support.hpp"

namespace ovrim::connection {
namespace {

using testing::NtWorld;
using Calls = std::vector<std::string>;

constexpr std::uint64_t kEpoch1601 = 116444736000000000ULL;

class NtChecks : public ::testing::Test {
 protected:
  NtChecks() {
    auto started = w_.start();
    EXPECT_TRUE(started.ok());
    // EXPECT instead of ASSERT, since the return inside ASSERT does not compile in a constructor;
    // after a failed start session_ stays null.
    if (started.ok()) session_ = std::move(*started);
    w_.log.calls.clear();
    w_.records.clear();
  }

  // The driver's time of a handshake `age` seconds before the wall clock's now.
  std::uint64_t handshake_at(std::int64_t age) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(w_.clock.system_now().time_since_epoch())
            .count();
    return kEpoch1601 + static_cast<std::uint64_t>(now - age) * 10000000ULL;
  }

  // Reads the whole file; one that cannot be opened gives an empty string.
  std::string clock_file() const {
    std::ifstream in(handshake_clock_path(w_.routing, testing::kPrivateKey));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared before session_ so that it is destroyed after it: the session's destructor still
  // deletes routes through the tables of this world.
  NtWorld w_;
  std::unique_ptr<NtSession> session_;
};

TEST_F(NtChecks, VerifyPassesWhileTheRouteHoldsAndTheAdapterIsUp) {
  EXPECT_TRUE(verify_nt_routes(*session_).ok());
  EXPECT_TRUE(w_.records.empty());

  // An adapter that is readably down fails without a record, while a failed query leaves one. That
  // is why two failing calls yield a single stage.
  w_.api->state_up = false;
  EXPECT_EQ(verify_nt_routes(*session_).code(), "adapterUnavailable");
  w_.log.failures["state"] = 6;
  EXPECT_EQ(verify_nt_routes(*session_).code(), "adapterUnavailable");
  EXPECT_EQ(w_.stages(), Calls{"ntState/adapterUnavailable/failed/6"});

  w_.records.clear();
  w_.tables.base.adapters[0].unicast.clear();  // the uplink lost its address
  // The adapter is still down here, yet the code names the network, because the route is checked
  // before the adapter.
  EXPECT_EQ(verify_nt_routes(*session_).code(), "networkUnavailable");
  EXPECT_EQ(w_.stages(), Calls{"ntOuterRoute/networkUnavailable/failed/0"});
}

TEST_F(NtChecks, WeakHostFlagsTurnedBackOnAreRepairedOncePerFamily) {
  // A different flag is set in each family, as either one alone must trigger the rewrite.
  w_.rows.rows[common::IpFamily::kV4].weak_host_receive = true;
  w_.rows.rows[common::IpFamily::kV6].weak_host_send = true;
  EXPECT_TRUE(verify_nt_routes(*session_).ok());
  EXPECT_EQ(w_.stages(), (Calls{"ntStrongHost4/-/succeeded/-1", "ntStrongHost6/-/succeeded/-1"}));
  EXPECT_FALSE(w_.rows.rows[common::IpFamily::kV4].weak_host_receive);
  EXPECT_FALSE(w_.rows.rows[common::IpFamily::kV6].weak_host_send);
  EXPECT_EQ(w_.rows.rows[common::IpFamily::kV4].metric, 9999u);  // the rest is kept

  // Nothing to repair the next time.
  w_.records.clear();
  EXPECT_TRUE(verify_nt_routes(*session_).ok());
  EXPECT_TRUE(w_.records.empty());

  // A repair that fails is recorded and does not fail the check; an unreadable row is skipped.
  w_.rows.rows[common::IpFamily::kV4].weak_host_send = true;
  w_.log.failures["write row v4"] = 5;
  w_.log.failures["read row v6"] = 1168;
  EXPECT_TRUE(verify_nt_routes(*session_).ok());
  EXPECT_EQ(w_.stages(), Calls{"ntStrongHost4/adapterUnavailable/failed/5"});
}

TEST_F(NtChecks, AHandshakeCountsForAtMost240Seconds) {
  EXPECT_FALSE(*nt_adapter_state(*session_));  // no handshake yet
  // Age 240 is still within the limit and 241 is past it; -30 is a handshake ahead of the wall
  // clock, which counts as age 0. A new world for each case keeps the handshake of an earlier case
  // out of the session and the file.
  for (const auto& [age, recent] :
       std::vector<std::pair<int, bool>>{{0, true}, {240, true}, {241, false}, {-30, true}}) {
    NtWorld w;
    auto session = w.start();
    ASSERT_TRUE(session.ok());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(w.clock.system_now().time_since_epoch())
            .count();
    w.api->handshake = kEpoch1601 + static_cast<std::uint64_t>(now - age) * 10000000ULL;
    auto state = nt_adapter_state(**session);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, recent) << age;
  }
}

TEST_F(NtChecks, TheMonotonicClockAlsoAgesTheHandshake) {
  // The first call notes the monotonic time of this handshake, and the steps below count from
  // there: 240 s pass, 241 s do not.
  w_.api->handshake = handshake_at(0);
  EXPECT_TRUE(*nt_adapter_state(*session_));
  // The wall clock was set back: by the wall the handshake stays fresh, by the monotonic clock
  // it has aged.
  w_.clock.set_monotonic(w_.clock.monotonic_now() + std::chrono::seconds(240));
  EXPECT_TRUE(*nt_adapter_state(*session_));
  w_.clock.set_monotonic(w_.clock.monotonic_now() + std::chrono::seconds(1));
  EXPECT_FALSE(*nt_adapter_state(*session_));
}

TEST_F(NtChecks, ANewerHandshakeIsPersistedToTheHandshakeClock) {
  w_.api->handshake = handshake_at(10);
  ASSERT_TRUE(nt_adapter_state(*session_).ok());
  EXPECT_EQ(clock_file(), std::to_string(nt_time_to_unix_ns(w_.api->handshake)));
  // The wall clock stands at 1,800,000,000 s, so 10 s earlier is 1,799,999,990 s, followed by nine
  // zeros for the nanoseconds.
  EXPECT_EQ(clock_file(), "1799999990000000000");

  // A file that is ahead is left as it is.
  std::ofstream(handshake_clock_path(w_.routing, testing::kPrivateKey)) << "1900000000000000000";
  // Newer than the session's handshake, so saving is attempted, but 1799999995000000000 is below
  // the value in the file and nothing is written.
  w_.api->handshake = handshake_at(5);
  ASSERT_TRUE(nt_adapter_state(*session_).ok());
  EXPECT_EQ(clock_file(), "1900000000000000000");
}

TEST_F(NtChecks, StateFailures) {
  auto env = session_->env;
  session_->env.write_file = [](const std::filesystem::path&, std::span<const std::uint8_t>) {
    return common::Status(common::make_error("storageUnavailable"));
  };
  w_.api->handshake = handshake_at(1);
  EXPECT_EQ(nt_adapter_state(*session_).code(), "storageUnavailable");
  session_->env = env;
  w_.log.failures["read configuration"] = 6;
  EXPECT_EQ(nt_adapter_state(*session_).code(), "adapterUnavailable");
  // Without an adapter the state check ends before it reads a configuration, and the verification
  // passes its route check and stops at the adapter.
  ASSERT_TRUE(close_route_guard(*session_).ok());
  EXPECT_EQ(nt_adapter_state(*session_).code(), "adapterUnavailable");
  EXPECT_EQ(verify_nt_routes(*session_).code(), "adapterUnavailable");
}

// Times up to 1970 give 0, one unit later gives 100 ns, and the largest input saturates because
// its product with 100 does not fit in 64 bits.
TEST(NtTime, ConvertsTheDriversTimeToUnixNanoseconds) {
  EXPECT_EQ(nt_time_to_unix_ns(0), 0u);
  EXPECT_EQ(nt_time_to_unix_ns(kEpoch1601), 0u);
  EXPECT_EQ(nt_time_to_unix_ns(kEpoch1601 + 1), 100u);
  EXPECT_EQ(nt_time_to_unix_ns(~std::uint64_t{0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace ovrim::connection
