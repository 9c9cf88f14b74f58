// The split guard against the real server on loopback and the Linux filter store.

#include <gtest/gtest.h>

#include "connection/split_guard/linux/guard_fixture.hpp"

namespace ovrim::connection::testing {
namespace {

using platform::linux_impl::Flow;
namespace wfp = platform::wfp;

platform::FilterCondition eq(const common::Uuid& field, platform::ConditionValue value) {
  return {field, platform::MatchType::kEqual, std::move(value)};
}

// The flow the grant for `local_port` covers, in one direction.
Flow granted_flow(std::uint16_t local_port, bool outbound) {
  Flow flow;
  flow.outbound = outbound;
  flow.protocol = 17;
  flow.local_port = local_port;
  flow.remote_port = 443;
  flow.local_v4 = kSource;
  flow.remote_v4 = kPeer;
  flow.local_interface = kUplinkLuid;
  return flow;
}

TEST_F(GuardFixture, AGrantIsExactlyTwoPermitsAnsweredOneAndEndsWithItsConnection) {
  open();
  // The armed filters are what block the flow. Their count is kept because the grant's permits are
  // expected straight after them in the store's list.
  ASSERT_EQ(arm_protection_filters(store_->open_session(platform::SessionKind::kPersistent)), 0u);
  std::size_t armed = filters().size();
  // Opens the grant window. Until the first call the table has no window and a request is refused.
  prune_guard_leases(*guard_);
  EXPECT_TRUE(store_->would_block(granted_flow(50000, true)));

  auto [client, answer] = ask(50000);
  ASSERT_EQ(answer, Answer::kGranted);
  auto all = filters();
  ASSERT_EQ(all.size(), armed + 2);
  const std::vector<platform::FilterCondition> expected = {
      eq(wfp::kConditionIpLocalInterface, kUplinkLuid),
      eq(wfp::kConditionIpProtocol, std::uint8_t{17}),
      eq(wfp::kConditionIpLocalAddress, kSource),
      eq(wfp::kConditionIpRemoteAddress, kPeer),
      eq(wfp::kConditionIpLocalPort, std::uint16_t{50000}),
      eq(wfp::kConditionIpRemotePort, std::uint16_t{443}),
  };
  const common::Uuid layers[] = {wfp::kLayerOutboundTransportV4, wfp::kLayerInboundTransportV4};
  // The outbound permit is expected at index `armed` and the inbound one right after it, both with
  // the same six conditions.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = all[armed + i].description;
    EXPECT_EQ(f.layer, layers[i]);
    EXPECT_EQ(f.sublayer, kProtectionSublayerKey);
    EXPECT_EQ(f.name, "Ovrim VPN session protection");
    EXPECT_EQ(f.weight, 10);
    EXPECT_EQ(f.action, platform::FilterAction::kPermit);
    EXPECT_EQ(f.conditions, expected);
    EXPECT_EQ(f.key.bytes[6] >> 4, 4);  // a random version-4 key
  }
  EXPECT_NE(all[armed].description.key, all[armed + 1].description.key);
  EXPECT_FALSE(store_->would_block(granted_flow(50000, true)));
  EXPECT_FALSE(store_->would_block(granted_flow(50000, false)));
  // The neighbouring port stays blocked, which shows that the permits are tied to the local port
  // and do not open the whole peer.
  EXPECT_TRUE(store_->would_block(granted_flow(50001, true)));

  client->close();
  // The server notices the close in its lease read and deletes the permits on the blocking pool,
  // so the store changes some time after close() returns.
  ASSERT_TRUE(wait_for_filters(armed));
  EXPECT_TRUE(store_->would_block(granted_flow(50000, true)));
}

TEST_F(GuardFixture, SendingAnythingAfterTheGrantEndsTheLease) {
  open();
  prune_guard_leases(*guard_);
  auto [client, answer] = ask(50000);
  ASSERT_EQ(answer, Answer::kGranted);
  ASSERT_EQ(filters().size(), 2u);
  const std::uint8_t garbage[] = {0xFF, 0x00, 0x13};
  // The lease read takes a single byte, so the first byte of garbage already ends the task, and
  // its socket closes with it.
  client->send(garbage);
  EXPECT_EQ(client->answer(), Answer::kClosed);
  EXPECT_TRUE(wait_for_filters(0));
}

TEST_F(GuardFixture, WindowRulesGrantsBeforeAndAfterItLapses) {
  open();
  // No window has been opened yet, so decide_before() refuses and the task ends, which the client
  // sees as a close.
  auto [early, before_window] = ask(50000);
  EXPECT_EQ(before_window, Answer::kClosed);

  prune_guard_leases(*guard_);
  auto [a, first] = ask(50001);
  auto [b, second] = ask(50002);
  ASSERT_EQ(first, Answer::kGranted);
  ASSERT_EQ(second, Answer::kGranted);
  ASSERT_EQ(filters().size(), 4u);

  // One millisecond before the end the test `now < window` still holds, so a third grant joins the
  // two already held.
  clock_.advance(kGuardWindow - std::chrono::milliseconds(1));
  auto [c, still_open] = ask(50003);
  EXPECT_EQ(still_open, Answer::kGranted);

  // The lapse tick revokes every grant once the window has passed, without any request.
  clock_.advance(std::chrono::milliseconds(1));
  // The clock now stands exactly on the window's end, which counts as lapsed because the
  // comparison is strict. All six filters of the three grants must go, although their clients are
  // still connected.
  EXPECT_TRUE(wait_for_filters(0));
  auto [d, lapsed] = ask(50004);
  EXPECT_EQ(lapsed, Answer::kClosed);

  prune_guard_leases(*guard_);
  auto [e, reopened] = ask(50005);
  EXPECT_EQ(reopened, Answer::kGranted);
  // Only the new grant's pair is there, so reopening the window does not bring back the lapsed
  // grants.
  EXPECT_EQ(filters().size(), 2u);
}

TEST_F(GuardFixture, BadRequestsGetNoAnswer) {
  open();
  prune_guard_leases(*guard_);
  struct Case {
    const char* what;
    std::array<std::uint8_t, kGuardRequestSize> bytes;
  };
  auto wrong_key = guard_request(guard_->key, 17, 50000);
  // Flips the lowest bit of the last key byte, so a comparison that stopped early or skipped the
  // end of the key would let this request through.
  wrong_key[31] ^= 1;
  // The entries differ from a good request in one field, apart from the multicast one, which also
  // uses protocol 6. The request after the loop shows that protocol 6 is accepted by itself, so it
  // is the peer that gets that entry refused.
  std::vector<Case> cases = {
      {"wrong key byte", wrong_key},
      {"protocol 1", guard_request(guard_->key, 1, 50000)},
      {"local port 0", guard_request(guard_->key, 17, 0)},
      {"peer port 0", guard_request(guard_->key, 17, 50000, kPeer, 0)},
      {"private peer", guard_request(guard_->key, 17, 50000, 0x0A000001)},
      {"loopback peer", guard_request(guard_->key, 17, 50000, 0x7F000001)},
      {"multicast peer", guard_request(guard_->key, 6, 50000, 0xE00000FB)},
  };
  for (const auto& c : cases) {
    auto client = connect();
    client->send(c.bytes);
    EXPECT_EQ(client->answer(), Answer::kClosed) << c.what;
  }
  EXPECT_TRUE(filters().empty());
  auto [client, tcp] = ask(50000, 6);
  EXPECT_EQ(tcp, Answer::kGranted);
}

TEST_F(GuardFixture, NoSourceAddressMeansNoGrant) {
  // A source of 0 means the uplink has no IPv4 address. The window is open here, so the refusal
  // comes from the source check alone.
  open(0);
  prune_guard_leases(*guard_);
  auto [client, answer] = ask(50000);
  EXPECT_EQ(answer, Answer::kClosed);
  EXPECT_TRUE(filters().empty());
}

TEST_F(GuardFixture, HoldsAtMostTheGrantCap) {
  open();
  prune_guard_leases(*guard_);
  std::vector<std::unique_ptr<GuardClient>> held;
  for (std::size_t i = 0; i < kMaxGuardGrants; ++i) {
    auto [client, answer] = ask(static_cast<std::uint16_t>(10000 + i));
    ASSERT_EQ(answer, Answer::kGranted) << i;
    // Keeping the client alive keeps its connection open. If it were destroyed at the end of the
    // loop body, the lease would end and the cap would not be reached.
    held.push_back(std::move(client));
  }
  EXPECT_EQ(filters().size(), 2 * kMaxGuardGrants);
  auto [refused, over] = ask(20000);
  EXPECT_EQ(over, Answer::kClosed);
  held.front()->close();
  // The server erases the table entry before it posts the deletion, so once the two filters are
  // gone a place under the cap is free for the next request.
  ASSERT_TRUE(wait_for_filters(2 * kMaxGuardGrants - 2));
  auto [next, after] = ask(20001);
  EXPECT_EQ(after, Answer::kGranted);
}

TEST_F(GuardFixture, ThePendingLimitClosesTheNextConnectionAtOnce) {
  // The long budget keeps the silent connections waiting for the whole test. With a short one they
  // could time out and give back their places before the limit is checked.
  open(kSource, std::chrono::minutes(5));
  prune_guard_leases(*guard_);
  std::vector<std::unique_ptr<GuardClient>> silent;
  for (std::size_t i = 0; i < kMaxPendingGuardConnections; ++i) silent.push_back(connect());
  auto over = connect();
  // The close comes from the accept loop, which finds no free place and reads nothing from this
  // connection.
  EXPECT_EQ(over->answer(), Answer::kClosed);
  // A waiting connection that completes its request gives its place back.
  silent.front()->send(guard_request(guard_->key, 17, 50000));
  ASSERT_EQ(silent.front()->answer(), Answer::kGranted);
  // The first silent client holds a grant now, not a pending place, so this connection fits under
  // the limit while the others still wait.
  auto [next, answer] = ask(50001);
  EXPECT_EQ(answer, Answer::kGranted);
  for (std::size_t i = 1; i < silent.size(); ++i) {
    EXPECT_EQ(silent[i]->answer(std::chrono::milliseconds(0)), Answer::kNothingYet);
  }
}

TEST_F(GuardFixture, AFailedRevocationIsRecordedRetriedAndHoldsBackNewGrants) {
  open();
  prune_guard_leases(*guard_);
  auto [client, answer] = ask(50000);
  ASSERT_EQ(answer, Answer::kGranted);
  // Must be set before the close, or the deletion could succeed before the failure is switched on.
  fail_delete_->store(true);
  client->close();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deletion fails on the blocking pool, so the test polls for the record of it.
  while (!guard_->holder->has_unrevoked.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(guard_->holder->has_unrevoked.load());
  EXPECT_EQ(filters().size(), 2u);
  auto [refused, while_failing] = ask(50001);
  EXPECT_EQ(while_failing, Answer::kClosed);
  // The count is still two, so the refused request left no permits of its own behind.
  EXPECT_EQ(filters().size(), 2u);

  // Once deletion works again the lapse tick's retry removes them, and grants resume.
  fail_delete_->store(false);
  // No request or close triggers this. The tick passes an empty list to revoke_grant_filters(),
  // which still posts the work because has_unrevoked is set.
  EXPECT_TRUE(wait_for_filters(0));
  auto [granted, after] = ask(50002);
  EXPECT_EQ(after, Answer::kGranted);
  EXPECT_EQ(filters().size(), 2u);
}

TEST_F(GuardFixture, DisarmGrantsWithoutFiltersAndShutdownEndsTheGuard) {
  open();
  prune_guard_leases(*guard_);
  auto [held, first] = ask(50000);
  ASSERT_EQ(first, Answer::kGranted);
  disarm_split_guard(*guard_);
  EXPECT_TRUE(filters().empty());  // the grant and endpoint sessions went
  auto [free, answer] = ask(50001);
  // A disarmed table answers before the window, cap and source are looked at, so the client gets
  // the grant byte with no filter behind it.
  EXPECT_EQ(answer, Answer::kGranted);
  EXPECT_TRUE(filters().empty());

  std::uint16_t port = guard_->port;
  shutdown_split_guard(guard_.get());
  EXPECT_EQ(guard_->key, GuardKey{});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  // Shutdown closes the listener on the server's strand, so connections may still succeed for a
  // moment after the call returns. A fresh socket is used per attempt because a connected one
  // cannot connect again.
  while (!refused && std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
}

// Slow and hostile clients next to an honest one: the honest grant is never held up.
TEST_F(GuardFixture, HostileClientsNeverBlockOtherGrants) {
  // The 300 ms budget lets the dribbling and silent clients run out of time within the test.
  open(kSource, std::chrono::milliseconds(300));
  prune_guard_leases(*guard_);
  // The starters capture nothing, so they convert to plain function pointers and receive the
  // fixture as an argument.
  const struct {
    const char* what;
    void (*start)(GuardFixture&, std::vector<std::unique_ptr<GuardClient>>&);
    Answer hostile_sees;
  } cases[] = {
      {"one-byte dribble",
       [](GuardFixture& f, auto& hostile) {
         for (int i = 0; i < 20; ++i) {
           hostile.push_back(f.connect());
           const std::uint8_t one[] = {0x01};
           hostile.back()->send(one);
         }
       },
       Answer::kClosed},
      {"silence past the budget",
       [](GuardFixture& f, auto& hostile) {
         for (int i = 0; i < 20; ++i) hostile.push_back(f.connect());
       },
       Answer::kClosed},
      {"41 bytes then garbage",
       [](GuardFixture& f, auto& hostile) {
         for (int i = 0; i < 20; ++i) {
           hostile.push_back(f.connect());
           auto bytes = guard_request(f.guard_->key, 17, static_cast<std::uint16_t>(30000 + i));
           std::vector<std::uint8_t> sent(bytes.begin(), bytes.end());
           // The server reads exactly 41 bytes as the request. The four extra bytes are left for
           // the lease read, which ends the grant right after it was answered.
           sent.insert(sent.end(), {0xDE, 0xAD, 0xBE, 0xEF});
           hostile.back()->send(sent);
         }
       },
       Answer::kGranted},
      {"connect storm with resets",
       [](GuardFixture& f, auto&) {
         for (int i = 0; i < 300; ++i) {
           GuardClient c(f.guard_->port);
           // A linger time of zero makes close() send a reset instead of an orderly end, so the
           // server may meet connections that die before or just after being accepted.
           c.socket().set_option(asio::socket_base::linger(true, 0));
           c.socket().close();
         }
       },
       Answer::kNothingYet},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<GuardClient>> hostile;
    c.start(*this, hostile);
    auto [honest, answer] = ask(port++);
    EXPECT_EQ(answer, Answer::kGranted) << c.what;
    honest->close();
    // The storm keeps no clients, so its list is empty and its expected answer is not compared.
    for (auto& h : hostile) EXPECT_EQ(h->answer(), c.hostile_sees) << c.what;
    EXPECT_TRUE(wait_for_filters(0)) << c.what;
  }
}

}  // namespace
}  // namespace ovrim::connection::testing
