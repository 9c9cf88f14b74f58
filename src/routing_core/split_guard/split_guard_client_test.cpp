/*
 * Checks the client against a scripted endpoint that records the requests it gets and gives a
 * chosen answer, so no filter store is involved. The tests build up in layers: the settings text
 * and request bytes, the creation hook, a bare acquire, and then whole dials and listens through a
 * guarded dialer. Time limits are driven by hand through shared manual timers, so a time-out
 * happens when a test asks for it. The runtime works on its own thread, which is why effects seen
 * by the endpoint are waited for and sockets are closed from coroutines.
 */
#include "routing_core/split_guard/split_guard_client.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "engine/core/runtime.hpp"
#include "engine/net/direct_outbound.hpp"
#include "engine/net/relay.hpp"
#include "engine/net/test_peers.hpp"
#include "routing_core/split_guard/granted_connection.hpp"
#include "routing_core/split_guard/split_port.hpp"
#include "routing_core/split_guard/test_endpoint.hpp"

namespace ovrim::routing_core {
namespace {

using engine::Destination;
using engine::IpAddress;
using engine::Network;
using test::Reply;

// Byte i of this key has the value i, so a shifted or swapped byte shows up when the parsed key is
// compared. It is 64 digits long for 32 bytes.
constexpr std::string_view kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(SplitGuardSettings, TheVariableIsReadStrictly) {
  const std::string key(kKeyHex);
  std::string upper = key;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string value;
    bool ok;
  };
  // The accepted form has exactly three comma-separated fields: a port from 1 to 65535 in plain
  // digits, a dotted IPv4 address and 64 hex digits. The key cases cover 62 digits, 66 digits, and
  // the right length with a last digit that is not hex.
  const std::vector<Case> cases = {
      {"50123,192.0.2.5," + key, true},
      {"00080,192.0.2.5," + upper, true},  // leading zeros, upper-case digits
      {"1,0.0.0.0," + key, true},          // no source: accepted here, every open fails
      {"65535,192.0.2.5," + key, true},
      {"", false},
      {"0,192.0.2.5," + key, false},
      {"65536,192.0.2.5," + key, false},
      {"+80,192.0.2.5," + key, false},
      {"50123,192.0.2.5", false},
      {"50123,192.0.2.5," + key + ",x", false},
      {"50123,::1," + key, false},
      {"50123,::ffff:192.0.2.5," + key, false},
      {"50123,192.0.2.5," + key.substr(0, 62), false},
      {"50123,192.0.2.5," + key + "00", false},
      {"50123,192.0.2.5," + key.substr(0, 63) + "g", false},
      {"50123,host.test," + key, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_split_guard(c.value);
    EXPECT_EQ(parsed.ok(), c.ok) << c.value;
    if (!parsed) {
      // Each rejected value gives the same text, so the error does not tell which field was wrong.
      EXPECT_EQ(parsed.error().text(), "session protection unavailable") << c.value;
    }
  }
  auto parsed = parse_split_guard("00080,192.0.2.5," + upper);
  ASSERT_TRUE(parsed);
  // Leading zeros do not make the number octal: 00080 is read as 80.
  EXPECT_EQ(parsed->port, 80);
  EXPECT_EQ(parsed->source, IpAddress::v4({192, 0, 2, 5}));
  for (std::size_t i = 0; i < kGuardKeyBytes; ++i) EXPECT_EQ(parsed->key[i], i);
}

TEST(SplitGuardSettings, TheRequestBytesAreExact) {
  GuardKeyBytes key;
  // The values run from 0xE0 to 0xEF twice, which keeps the key bytes apart from the tail bytes
  // that follow them.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xE0 + i % 16);
  const auto bytes = guard_request_bytes(key, 6, 0xC351, {93, 184, 216, 34}, 443);
  std::array<std::uint8_t, kGuardRequestBytes> expected{};
  std::copy(key.begin(), key.end(), expected.begin());
  // After the 32 key bytes come the protocol, the local port, the peer address and the peer port,
  // 41 bytes in all. Ports go high byte first: 50001 is 0xC351, sent as C3 51, and 443 is 0x01BB,
  // sent as 01 BB.
  const std::uint8_t tail[] = {0x06, 0xC3, 0x51, 93, 184, 216, 34, 0x01, 0xBB};
  std::copy(std::begin(tail), std::end(tail), expected.begin() + 32);
  EXPECT_EQ(bytes, expected);
}

TEST(SplitGuardHook, OnlyTheTwoDirectOutboundsAreGuardedAndABadValueFailsTheirCreation) {
  engine::Runtime runtime;
  engine::Context ctx(runtime);
  std::optional<std::string> value = "50123,192.0.2.5," + std::string(kKeyHex);
  std::vector<std::string> reads;
  // The reader refers to `value` itself, so assigning to it later changes what the next creation
  // reads without installing the hook again.
  install_split_guard(ctx, [&](std::string_view name) {
    reads.emplace_back(name);
    return value;
  });
  for (const char* tag : {"physical", "site-physical-v4"}) {
    auto out = engine::DirectOutbound::create(ctx, tag, {}, nullptr);
    ASSERT_TRUE(out) << tag;
    EXPECT_TRUE((*out)->dialer().has_interceptor()) << tag;
  }
  // "Physical" and "physical2" show that the tag is compared exactly, with no case folding or
  // prefix match.
  for (const char* tag : {"vpn", "direct", "Physical", "physical2"}) {
    auto out = engine::DirectOutbound::create(ctx, tag, {}, nullptr);
    ASSERT_TRUE(out) << tag;
    EXPECT_FALSE((*out)->dialer().has_interceptor()) << tag;
  }
  // Six outbounds were created but the variable was read twice, once for each guarded tag.
  EXPECT_EQ(reads, (std::vector<std::string>{"OVRIM_SPLIT_GUARD", "OVRIM_SPLIT_GUARD"}));

  // With the variable absent, even a guarded tag gets a plain dialer and its creation succeeds.
  value = std::nullopt;
  auto plain = engine::DirectOutbound::create(ctx, "physical", {}, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->dialer().has_interceptor());

  value = "";
  auto failed = engine::DirectOutbound::create(ctx, "site-physical-v4", {}, nullptr);
  ASSERT_FALSE(failed);
  // The creation error wraps the hook's error, so the guard's text is found one level down, in the
  // cause.
  EXPECT_EQ(failed.error().cause()->text(), "session protection unavailable");
}

// A spawned task's result must be default-constructible.
asio::awaitable<std::optional<engine::Outcome<asio::ip::tcp::socket>>> optional_acquire(
    SplitGuardClient& c, engine::SocketAddress peer) {
  // The client is taken by reference, so the caller must keep it alive until the task has
  // finished.
  co_return co_await c.acquire(6, 40000, peer);
}

// Gives each test a client that shares its runtime and manual timers. Port 443 at a public address
// serves only as the peer named in requests; a bare acquire does not connect to it.
class GuardClientTest : public ::testing::Test {
 protected:
  SplitGuardClient client(std::uint16_t port,
                          common::IpAddress source = IpAddress::v4({127, 0, 0, 1})) {
    return SplitGuardClient(runtime.io(), test::guard_settings(port, source), timers);
  }
  engine::Outcome<asio::ip::tcp::socket> acquire(SplitGuardClient& c, std::uint8_t protocol,
                                                 std::uint16_t local_port,
                                                 engine::SocketAddress peer) {
    return runtime.run(c.acquire(protocol, local_port, peer));
  }

  std::shared_ptr<test::ManualGuardTimers> timers = std::make_shared<test::ManualGuardTimers>();
  // Declared after the timers, so it is destroyed before them and its coroutines cannot outlive
  // the timers they use.
  engine::Runtime runtime;
  const engine::SocketAddress peer{IpAddress::v4({93, 184, 216, 34}), 443};
};

TEST_F(GuardClientTest, AGrantSendsTheRequestOnceAndKeepsTheConnectionAsTheLease) {
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  auto c = client(endpoint.port());
  auto lease = acquire(c, 17, 50123, peer);
  ASSERT_TRUE(lease) << lease.error().text();
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], guard_request_bytes(c.settings().key, 17, 50123, {93, 184, 216, 34}, 443));
  // One limit is requested for the connect and one for the exchange, in that order.
  EXPECT_EQ(timers->requested(),
            (std::vector<std::chrono::milliseconds>{kGuardConnectTimeout, kGuardExchangeTimeout}));
  // A deadline that comes after the grant does not touch the lease.
  timers->expire_all();
  // An empty task gives handlers queued before it their turn, so a late deadline would have shown
  // its effect by the checks below.
  runtime.run([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(lease->is_open());
  EXPECT_EQ(endpoint.closed_by_client(), 0u);
  // The capturing lambda is a temporary, so this relies on run() finishing the coroutine within
  // the statement.
  runtime.run([&]() -> asio::awaitable<void> {
    lease->close();
    co_return;
  }());
  // The endpoint notices the close on its own time, so the count is waited for rather than read
  // once.
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));
}

TEST_F(GuardClientTest, AnyAnswerButOneIsARefusalAndTheConnectionIsClosed) {
  // Covers a byte below the granting one, a byte above it, and a connection that ends without an
  // answer.
  for (Reply reply : {Reply::kZero, Reply::kTwo, Reply::kClose}) {
    test::ScriptedEndpoint endpoint(runtime.io(), reply);
    auto c = client(endpoint.port());
    auto lease = acquire(c, 6, 40000, peer);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().text(), "session protection unavailable");
    EXPECT_EQ(endpoint.requests().size(), 1u);
    // With kClose the endpoint ends the connection itself, so no close by the client is expected
    // there.
    if (reply != Reply::kClose) {
      EXPECT_TRUE(
          test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));
    }
  }
}

TEST_F(GuardClientTest, BadPeersAndPortsAreRefusedWithoutAsking) {
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  auto c = client(endpoint.port());
  const engine::SocketAddress v6{*common::parse_ip("2001:db8::1"), 443};
  const engine::SocketAddress no_port{peer.ip, 0};
  // Each pair has just one fault: an IPv6 peer, a peer port of 0, or a local port of 0.
  for (auto [local, to] :
       {std::pair{std::uint16_t{40000}, v6}, std::pair{std::uint16_t{40000}, no_port},
        std::pair{std::uint16_t{0}, peer}}) {
    auto lease = acquire(c, 6, local, to);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().text(), "session protection unavailable");
  }
  // The endpoint would have granted any of these, so a count of 0 shows that they were turned down
  // before connecting.
  EXPECT_EQ(endpoint.accepted(), 0u);
}

TEST_F(GuardClientTest, AnEndpointThatIsGoneGivesTheConnectionError) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 finds a free port, and leaving the block closes the acceptor, so the
    // number is known but nothing listens on it.
    asio::ip::tcp::acceptor closed(runtime.io(), {asio::ip::address_v4::loopback(), 0});
    port = closed.local_endpoint().port();
  }
  auto c = client(port);
  auto lease = acquire(c, 6, 40000, peer);
  ASSERT_FALSE(lease);
  // The connect error must not be replaced by the fixed text, so that a missing endpoint can be
  // told from a refusal.
  EXPECT_NE(lease.error().text(), "session protection unavailable");
  EXPECT_EQ(lease.error().system_code(), static_cast<int>(asio::error::connection_refused));
}

TEST_F(GuardClientTest, ASilentEndpointFailsTheOpenWhenTheExchangeTimeRunsOut) {
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kSilence);
  auto c = client(endpoint.port());
  auto pending = asio::co_spawn(runtime.io(), optional_acquire(c, peer), asio::use_future);
  // Once the request has arrived, the connect is over and the client is waiting for its answer.
  ASSERT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.requests().size() == 1; }));
  ASSERT_TRUE(test::ScriptedEndpoint::wait_for([&] { return timers->requested().size() == 2; }));
  EXPECT_EQ(timers->requested().back(), kGuardExchangeTimeout);
  // Nothing gives up before the time is up.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  timers->expire_all();
  auto lease = *pending.get();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text(), "session protection unavailable");
  // The time limit works by closing the connection, so the endpoint sees the client leave.
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));
}

// A guarded dialer of a direct outbound, as the engine builds it.
class GuardedDialTest : public GuardClientTest {
 protected:
  // Wine has no port reservations; the reservation code is compiled and kept for Windows.
  bool reservations_available() {
    // The trial reservation is made on a throwaway socket, which closes on return and frees the
    // port again.
    asio::ip::tcp::socket probe(runtime.io(), asio::ip::tcp::v4());
    return reserve_split_port(probe.native_handle(), Network::kTcp, IpAddress::v4({127, 0, 0, 1}))
        .ok();
  }
  void guard(std::uint16_t port, common::IpAddress source = IpAddress::v4({127, 0, 0, 1})) {
    // Replaces any interceptor set before, so a test can switch to other settings halfway through.
    dialer.set_interceptor(std::make_shared<SplitGuardClient>(
        runtime.io(), test::guard_settings(port, source), timers));
  }
  engine::SystemDialer dialer{runtime.io(), {}, nullptr};
  engine::test::Listener server{runtime.io()};
};

TEST_F(GuardedDialTest, AGrantedStreamNamesTheReservedPortItsSocketThenUses) {
  if (!reservations_available()) GTEST_SKIP() << "this system does not reserve ports";
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  guard(endpoint.port());
  auto conn = runtime.run(
      dialer.dial(Network::kTcp, Destination::address(server.address().ip, server.address().port)));
  ASSERT_TRUE(conn) << conn.error().text();
  const auto local = (*conn)->local_address();
  ASSERT_TRUE(local);
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::uint16_t port = server.port();
  // Built from the address the connection reports after connecting, so a match proves that the
  // port named in the request is the one in use. Local port 50001, for example, gives the bytes
  // 195 and 81.
  const std::uint8_t tail[] = {6,
                               static_cast<std::uint8_t>(local->port >> 8),
                               static_cast<std::uint8_t>(local->port),
                               127,
                               0,
                               0,
                               1,
                               static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port)};
  // Skips the 32 key bytes and compares the nine that follow.
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), requests[0].begin() + 32));
  EXPECT_EQ(local->ip, IpAddress::v4({127, 0, 0, 1}));

  auto* granted = dynamic_cast<GrantedConnection*>(conn->get());
  ASSERT_NE(granted, nullptr);
  EXPECT_TRUE(granted->lease_open());
  // The wrapper must offer half-closing itself; otherwise a relay could not end one direction of a
  // granted stream.
  EXPECT_EQ(engine::find_half_closer(*granted), granted);
  runtime.run([&]() -> asio::awaitable<void> {
    (*conn)->close();
    (*conn)->close();  // again: nothing more happens
    co_return;
  }());
  // `granted` is still valid here, because closing the connection does not destroy it and `conn`
  // still owns it.
  EXPECT_FALSE(granted->lease_open());
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));
}

TEST_F(GuardedDialTest, ARefusedGrantLeavesThePeerUntouched) {
  if (!reservations_available()) GTEST_SKIP() << "this system does not reserve ports";
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kZero);
  guard(endpoint.port());
  auto conn = runtime.run(
      dialer.dial(Network::kTcp, Destination::address(server.address().ip, server.port())));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "session protection unavailable");
  // The peer never saw a connection: its next one is a plain client's.
  auto other = runtime.run(engine::test::connect_to(runtime.io(), server.address()));
  // Connects a plain client after the refusal. If the refused dial had reached the server, its
  // connection would be first in the queue and the port check below would fail.
  ASSERT_NE(other, nullptr);
  auto accepted = runtime.run(server.accept());
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->remote_address()->port, other->local_address()->port);
}

TEST_F(GuardedDialTest, NamesIpv6PeersAndAMissingSourceFailWithoutARequest) {
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  guard(endpoint.port());
  // A name fails because the client does not resolve it: without an address there is no peer to
  // put in the request.
  for (const auto& d : {Destination::name("site.test", 443),
                        Destination::address(*common::parse_ip("2001:db8::1"), 443)}) {
    auto conn = runtime.run(dialer.dial(Network::kTcp, d));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "session protection unavailable");
    auto packet = runtime.run(dialer.listen_packet(d));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().text(), "session protection unavailable");
  }
  guard(endpoint.port(), IpAddress::v4({0, 0, 0, 0}));
  auto conn = runtime.run(
      dialer.dial(Network::kUdp, Destination::address(server.address().ip, server.port())));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "session protection unavailable");
  // Covers the five attempts above: a dial and a listen for each of the two destinations, and the
  // dial without a source.
  EXPECT_EQ(endpoint.accepted(), 0u);
}

TEST_F(GuardedDialTest, AGuardedDatagramSocketAsksWithItsOwnPort) {
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  guard(endpoint.port());
  asio::ip::udp::socket peer_socket(runtime.io(), {asio::ip::address_v4::loopback(), 0});
  // The peer port is picked by the system, so the check on the request cannot pass by way of a
  // fixed number.
  const std::uint16_t to = peer_socket.local_endpoint().port();
  auto packet =
      runtime.run(dialer.listen_packet(Destination::address(IpAddress::v4({127, 0, 0, 1}), to)));
  ASSERT_TRUE(packet) << packet.error().text();
  const auto local = (*packet)->local_address();
  ASSERT_TRUE(local);
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][32], 17);
  // Joins the port from its two bytes, high byte first: 195 * 256 + 81 is 50001.
  EXPECT_EQ(requests[0][33] * 256 + requests[0][34], local->port);
  // The peer port starts at offset 39, after 32 key bytes, one protocol byte, two port bytes and
  // four address bytes.
  EXPECT_EQ(requests[0][39] * 256 + requests[0][40], to);

  // A destination without a port is refused here.
  auto refused =
      runtime.run(dialer.listen_packet(Destination::address(IpAddress::v4({127, 0, 0, 1}), 0)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "session protection unavailable");
  // The refused listen must not add a request to the one already recorded.
  EXPECT_EQ(endpoint.requests().size(), 1u);
  runtime.run([&]() -> asio::awaitable<void> {
    (*packet)->close();
    co_return;
  }());
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));

  // A connected datagram socket is granted too, and cannot half-close.
  if (!reservations_available()) GTEST_SKIP() << "this system does not reserve ports";
  // Unlike listen_packet, this path reserves the port and asks from inside the dial, so it checks
  // that a UDP dial names protocol 17 and not TCP.
  auto conn = runtime.run(
      dialer.dial(Network::kUdp, Destination::address(IpAddress::v4({127, 0, 0, 1}), to)));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests().back()[32], 17);
  // The wrapper reports an error here because a datagram socket has no separate end of sending.
  EXPECT_EQ((*conn)->half_close(), asio::error::bad_descriptor);
  runtime.run([&]() -> asio::awaitable<void> {
    (*conn)->close();
    co_return;
  }());
  // The first lease was closed above, so the count reaches 2 when this one is closed as well.
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 2; }));
}

TEST_F(GuardedDialTest, ARelayedClientThatHalfClosesOverAGrantedStreamGetsTheWholeReply) {
  if (!reservations_available()) GTEST_SKIP() << "this system does not reserve ports";
  test::ScriptedEndpoint endpoint(runtime.io(), Reply::kGrant);
  guard(endpoint.port());
  engine::test::Listener front(runtime.io());
  struct Seen {
    std::string request, reply;
    // Stays false unless the server reads a clean end of stream after the request, before it has
    // sent any of the reply.
    bool server_saw_end_first = false;
  };
  // The reply is 1,048,579 bytes long, an uneven size, so a tail lost when the stream closes shows
  // in the length check.
  const std::string reply(1024 * 1024 + 3, 'r');
  auto seen = runtime.run([&]() -> asio::awaitable<Seen> {
    Seen out;
    auto client = co_await engine::test::connect_to(runtime.io(), front.address());
    auto inbound = co_await front.accept();
    auto dialed = co_await dialer.dial(Network::kTcp,
                                       Destination::address(server.address().ip, server.port()));
    // Returning the empty result makes the checks below fail instead of using a null pointer.
    if (!dialed || !client || !inbound) co_return out;
    std::shared_ptr<engine::Connection> outbound(std::move(*dialed));
    auto served = co_await server.accept();
    // The relay runs detached beside this coroutine, which plays both the client and the server
    // around it.
    asio::co_spawn(runtime.io(), engine::relay(inbound, outbound), asio::detached);
    co_await client->write_all(asio::buffer(std::string("request")));
    // Ends only the client's sending side. The end has to pass through the relay and the granted
    // stream to the server, while the other direction stays open for the reply.
    client->half_close();
    auto [request, ec] = co_await engine::test::read_to_end(*served);
    out.request = request;
    out.server_saw_end_first = ec == asio::error::eof;
    co_await served->write_all(asio::buffer(reply));
    // Closing the server's side is what lets the client's read_to_end finish.
    served->close();
    auto [got, end] = co_await engine::test::read_to_end(*client);
    out.reply = got;
    co_return out;
  }());
  EXPECT_EQ(seen.request, "request");
  EXPECT_TRUE(seen.server_saw_end_first);
  EXPECT_EQ(seen.reply.size(), reply.size());
  // The test does not close the dialed connection itself, so this shows that the lease ends once
  // the relay is done with the stream.
  EXPECT_TRUE(test::ScriptedEndpoint::wait_for([&] { return endpoint.closed_by_client() == 1; }));
}

}  // namespace
}  // namespace ovrim::routing_core
