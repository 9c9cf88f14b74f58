// The client against the service's real split-guard endpoint over the Linux filter store.

#include <gtest/gtest.h>

#include "connection/split_guard/linux/guard_fixture.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/test_peers.hpp"
#include "routing_core/split_guard/linux/real_guard_client.hpp"
#include "tests/support/netns.hpp"

namespace ovrim::routing_core {
namespace {

using connection::testing::GuardFixture;
using connection::testing::kPeer;
using connection::testing::kSource;
using engine::IpAddress;
using test::v4;
namespace wfp = platform::wfp;

// The value of a condition on `field` of a stored filter.
template <class T>
std::optional<T> condition(const platform::linux_impl::StoredFilter& f, const common::Uuid& field) {
  // Gives nothing both when the filter has no condition on `field` and when the condition holds
  // another type than T, so comparing the result with a plain value fails in either case.
  for (const auto& c : f.description.conditions) {
    if (c.field == field) {
      if (const auto* v = std::get_if<T>(&c.value)) return *v;
    }
  }
  return std::nullopt;
}

// Drives a real client against the guard that GuardFixture opens, and judges the result by the
// filters left in the store rather than by what the client reports.
class RealGuardTest : public GuardFixture {
 protected:
  std::shared_ptr<SplitGuardClient> client(engine::Runtime& runtime) {
    // The manual timers mean that no time limit runs out unless the test calls expire_all().
    return test::real_guard_client(*guard_, runtime.io(), timers);
  }
  static engine::Outcome<asio::ip::tcp::socket> acquire(engine::Runtime& runtime,
                                                        SplitGuardClient& c, std::uint8_t protocol,
                                                        std::uint16_t local_port) {
    // The peer is fixed to kPeer:443, so grants made here differ only in protocol and local port.
    return runtime.run(c.acquire(protocol, local_port, {v4(kPeer), 443}));
  }
  static void close(engine::Runtime& runtime, asio::ip::tcp::socket& lease) {
    // The close runs as a coroutine on the runtime, where the socket's other work happens, not on
    // the test's thread. The socket comes in as a parameter because the lambda captures nothing.
    runtime.run([](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
      s.close();
      co_return;
    }(lease));
  }
  // Waits (bounded) until the store holds exactly the grants of these local ports.
  bool wait_for_grants(std::vector<std::uint16_t> ports) {
    // Both lists are sorted before they are compared, so the order in which filters were added
    // does not matter here.
    std::sort(ports.begin(), ports.end());
    return test::ScriptedEndpoint::wait_for([&] {
      std::vector<std::uint16_t> seen;
      for (const auto& f : filters()) {
        // A filter without a local port counts as port 0. No test waits for that port, so a stray
        // filter makes the comparison fail instead of being skipped.
        seen.push_back(condition<std::uint16_t>(f, wfp::kConditionIpLocalPort).value_or(0));
      }
      std::sort(seen.begin(), seen.end());
      std::vector<std::uint16_t> want;
      // Each grant stands in the store as two filters, so {50000, 50001} becomes 50000, 50000,
      // 50001, 50001. An empty list asks for an empty store.
      for (auto p : ports) want.insert(want.end(), {p, p});
      return seen == want;
    });
  }

  std::shared_ptr<test::ManualGuardTimers> timers = std::make_shared<test::ManualGuardTimers>();
};

TEST_F(RealGuardTest, TheServerGrantsWhatTheClientAsksUntilTheLeaseCloses) {
  open();
  // Must come before the first acquire: the guard refuses requests made before this call, as the
  // closed-window test shows.
  prune_guard_leases(*guard_);
  engine::Runtime runtime;
  auto c = client(runtime);
  auto udp = acquire(runtime, *c, 17, 50000);
  ASSERT_TRUE(udp) << udp.error().text();
  auto tcp = acquire(runtime, *c, 6, 50001);
  ASSERT_TRUE(tcp) << tcp.error().text();
  ASSERT_TRUE(wait_for_grants({50000, 50001}));
  const auto all = filters();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Relies on filters() listing the grants in the order they were made: entries 0 and 1 belong
    // to the UDP grant (17), entries 2 and 3 to the TCP grant (6).
    const std::uint8_t protocol = i < 2 ? 17 : 6;
    EXPECT_EQ(condition<std::uint8_t>(all[i], wfp::kConditionIpProtocol), protocol);
    EXPECT_EQ(condition<std::uint32_t>(all[i], wfp::kConditionIpRemoteAddress), kPeer);
    EXPECT_EQ(condition<std::uint32_t>(all[i], wfp::kConditionIpLocalAddress), kSource);
    EXPECT_EQ(condition<std::uint16_t>(all[i], wfp::kConditionIpRemotePort), 443);
  }
  close(runtime, *udp);
  // Closing one lease takes away its own pair of filters and leaves the other grant in place.
  EXPECT_TRUE(wait_for_grants({50001}));
  close(runtime, *tcp);
  EXPECT_TRUE(wait_for_grants({}));
}

TEST_F(RealGuardTest, AClosedWindowOrAWrongKeyFailsTheOpen) {
  open();
  engine::Runtime runtime;
  auto c = client(runtime);
  // The guard is listening but prune_guard_leases() has not run yet, so the connection succeeds
  // and the request itself is refused.
  auto before_window = acquire(runtime, *c, 17, 50000);
  ASSERT_FALSE(before_window);
  EXPECT_EQ(before_window.error().text(), "session protection unavailable");

  prune_guard_leases(*guard_);
  // Starts from a copy of the working settings and flips the lowest bit of the last key byte. Port
  // and source stay right, so with the window now open the key alone can cause the refusal.
  SplitGuardSettings wrong = c->settings();
  wrong.key[31] ^= 1;
  SplitGuardClient stranger(runtime.io(), wrong, timers);
  auto wrong_key = acquire(runtime, stranger, 17, 50000);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text(), "session protection unavailable");
  // Neither of the two refused requests may leave a filter behind.
  EXPECT_TRUE(filters().empty());
}

TEST_F(RealGuardTest, AfterTheGuardsShutdownOnlyTheConnectionErrorIsLeft) {
  open();
  prune_guard_leases(*guard_);
  engine::Runtime runtime;
  auto c = client(runtime);
  // Read before the shutdown, so that the probe below does not depend on the guard's state
  // afterwards.
  const std::uint16_t port = guard_->port;
  connection::shutdown_split_guard(guard_.get());
  // The listener closes on the service's runtime a moment later.
  ASSERT_TRUE(test::ScriptedEndpoint::wait_for([&] {
    // Every attempt uses a fresh socket and counts only a refused connection as done. Without this
    // wait the acquire below could still reach the old listener and fail with a different error.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    std::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    return ec == asio::error::connection_refused;
  }));
  auto lease = acquire(runtime, *c, 6, 50000);
  ASSERT_FALSE(lease);
  // A failed connect keeps its system error, unlike a refusal, which gives the fixed text.
  EXPECT_EQ(lease.error().system_code(), static_cast<int>(asio::error::connection_refused));
}

// The result is wrapped in an optional because co_spawn needs a default-constructible result type.
// Taking the shared_ptr by value keeps the client alive in the coroutine for as long as it runs.
asio::awaitable<std::optional<engine::Outcome<asio::ip::tcp::socket>>> optional_acquire(
    std::shared_ptr<SplitGuardClient> c, std::uint16_t local_port) {
  co_return co_await c->acquire(17, local_port, {v4(kPeer), 443});
}

TEST_F(RealGuardTest, AServerSlowerThanTheExchangeTimeIsGivenUpOnAndItsLateGrantGoes) {
  open();
  prune_guard_leases(*guard_);
  // Another transaction holds the store, so the server cannot add the grant's filters yet.
  auto holder = store_->open_session(platform::SessionKind::kDynamic);
  // The session calls return 0 on success.
  ASSERT_EQ(holder->begin_transaction(), 0u);
  engine::Runtime runtime;
  auto c = client(runtime);
  auto pending = asio::co_spawn(runtime.io(), optional_acquire(c, 50000), asio::use_future);
  // The second timer is requested only once the connect is over. Expiring the timers earlier would
  // cut off the connect and give a time-out error instead of the refusal checked here.
  ASSERT_TRUE(test::ScriptedEndpoint::wait_for([&] { return timers->requested().size() == 2; }));
  EXPECT_EQ(timers->requested().back(), kGuardExchangeTimeout);
  timers->expire_all();
  auto late = *pending.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "session protection unavailable");
  // Must follow the client's failure: it frees the store, so the server goes on with a grant whose
  // lease is already closed.
  ASSERT_EQ(holder->abort_transaction(), 0u);

  // The late grant finds its lease gone and is revoked; a new socket gets its own.
  auto next = acquire(runtime, *c, 17, 50001);
  ASSERT_TRUE(next) << next.error().text();
  // Just the pair for 50001 may remain, which also proves that the filters for 50000 are gone.
  EXPECT_TRUE(wait_for_grants({50001}));
}

TEST_F(RealGuardTest, AProtectedDialReachesAPublicPeerOnlyWithAGrant) {
  ovrim::testing::NetNamespace ns("guard");
  if (!ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
  // The dummy interface holds both the source and the peer's public address, so the dial stays
  // inside the namespace.
  ASSERT_TRUE(ovrim::testing::add_dummy(ns, "uplink0", {"192.0.2.5/32", "93.184.216.34/32"}));
  // Entered before the guard and the runtime start, because the client reaches the guard over
  // loopback and each network namespace has its own.
  ovrim::testing::NamespaceScope inside(ns);
  ASSERT_TRUE(inside.ok());
  open();
  engine::Runtime runtime;  // its thread, and so the sockets it opens, live in the namespace
  asio::ip::tcp::acceptor echo(runtime.io(), {asio::ip::make_address_v4("93.184.216.34"), 0});
  const auto to = engine::Destination::address(v4(kPeer), echo.local_endpoint().port());
  engine::SystemDialer dialer(runtime.io(), {}, nullptr);
  dialer.set_interceptor(client(runtime));

  // The window is still closed, so the dial must fail before its socket connects to the peer.
  auto refused = runtime.run(dialer.dial(engine::Network::kTcp, to));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "session protection unavailable");

  prune_guard_leases(*guard_);
  auto conn = runtime.run(dialer.dial(engine::Network::kTcp, to));
  ASSERT_TRUE(conn) << conn.error().text();
  const auto local = (*conn)->local_address();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip, v4(kSource));
  // The grant must name the port that the connected socket really uses, which shows that the port
  // held before asking was kept.
  ASSERT_TRUE(wait_for_grants({local->port}));
  EXPECT_EQ(condition<std::uint8_t>(filters()[0], wfp::kConditionIpProtocol), 6);
  EXPECT_EQ(condition<std::uint16_t>(filters()[0], wfp::kConditionIpRemotePort),
            echo.local_endpoint().port());

  // The one connection the peer ever saw is the granted one.
  asio::ip::tcp::socket served = echo.accept();
  // accept() takes the oldest waiting connection. Had the refused dial reached the peer, its
  // connection would come first and the ports would differ.
  EXPECT_EQ(served.remote_endpoint().port(), local->port);
  const std::string ping = "ping";
  auto sent = runtime.run((*conn)->write_all(asio::buffer(ping)));
  EXPECT_FALSE(sent.ec);
  char got[4] = {};
  asio::read(served, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), ping);
  runtime.run([&]() -> asio::awaitable<void> {
    (*conn)->close();
    co_return;
  }());
  // Closing the connection also closes its lease, and that is what removes the grant.
  EXPECT_TRUE(wait_for_grants({}));
}

}  // namespace
}  // namespace ovrim::routing_core
