/*
 * Exercises the dialer against real loopback sockets: the order and failure of control steps,
 * binding, interception, name resolution and interface pinning. Some tests drive SystemDialer
 * directly, while others go through DirectOutbound to cover the creation hooks and the resolver.
 * Coroutines are run to completion by the fixture's runtime, so results can be checked in plain
 * test code afterwards.
 */
#include "engine/net/system_dialer.hpp"

#include <gtest/gtest.h>

#include "engine/core/context.hpp"
#include "engine/net/direct_outbound.hpp"
#include "engine/net/test_peers.hpp"

namespace ovrim::engine {
namespace {

class DialerTest : public ::testing::Test {
 protected:
  // The runtime is declared first because the context and the listener are built from it, and
  // members are destroyed in reverse order.
  Runtime runtime;
  Context ctx{runtime};
  test::Listener server{runtime.io()};
};

TEST_F(DialerTest, ControlStepsRunInOrderBeforeTheSocketIsBoundAndConnected) {
  DirectOutboundOptions o;
  // A source address different from the server's own makes the bind visible: without it, the
  // accepted peer would normally show up as 127.0.0.1.
  o.inet4_bind_address = IpAddress::v4({127, 0, 0, 2});
  SystemDialer dialer(runtime.io(), o, nullptr);
  // No interface is configured, so the control list starts empty and the two steps below are the
  // only ones.
  DialSettings settings = dialer.settings(IpFamily::kV4);
  std::vector<std::string> steps;
  settings.control.push_back([&](const SocketInfo& s) -> Status {
    steps.push_back(s.network == Network::kTcp && s.family == IpFamily::kV4 ? "first" : "?");
    return {};
  });
  settings.control.push_back([&](const SocketInfo&) -> Status {
    steps.push_back("second");
    return {};
  });
  auto result = runtime.run([&]() -> asio::awaitable<std::pair<bool, std::string>> {
    // Dialing before accepting works within one coroutine, because the listening socket's backlog
    // completes the handshake without a pending accept.
    auto conn = co_await dialer.dial_with(settings, Network::kTcp, server.address());
    auto accepted = co_await server.accept();
    if (!conn || !accepted) co_return std::make_pair(false, std::string());
    // The address is formatted inside the coroutine, while the accepted connection is still alive.
    // The lambda's captures also stay valid, since the closure lives until the whole run
    // expression ends.
    co_return std::make_pair(true, common::format_ip(accepted->remote_address()->ip));
  }());
  ASSERT_TRUE(result.first);
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(result.second, "127.0.0.2") << "the bind address of the outbound was used";
}

TEST_F(DialerTest, AFailingStepStopsTheOpenWithItsError) {
  SystemDialer dialer(runtime.io(), {}, nullptr);
  DialSettings settings = dialer.settings(IpFamily::kV4);
  bool later_ran = false;
  // The error is returned as the step made it, so both its text and its code can be compared
  // below.
  settings.control.push_back(
      [](const SocketInfo&) -> Status { return Error::system(13, "refused by the step"); });
  settings.control.push_back([&](const SocketInfo&) -> Status {
    later_ran = true;
    return {};
  });
  auto conn = runtime.run(dialer.dial_with(settings, Network::kTcp, server.address()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "refused by the step");
  EXPECT_EQ(conn.error().system_code(), 13);
  EXPECT_FALSE(later_ran);
  // The same settings must also stop a listen, since both kinds of open run the control steps
  // before binding.
  auto listen = dialer.listen_with(settings, IpFamily::kV4);
  EXPECT_FALSE(listen);
}

TEST_F(DialerTest, AnUnconnectedDatagramSocketIsBoundAndReachesItsPeer) {
  SystemDialer dialer(runtime.io(), {}, nullptr);
  // Port 0 lets the system choose a free port, which is then read back for the destination.
  asio::ip::udp::socket peer(runtime.io(), {asio::ip::address_v4::loopback(), 0});
  const SocketAddress to{test::kLoopback, peer.local_endpoint().port()};
  // The destination only selects a v4 socket here; the peer is named again in each send.
  auto packet = runtime.run(dialer.listen_packet(Destination::address(to.ip, to.port)));
  ASSERT_TRUE(packet) << packet.error().text();
  const auto local = (*packet)->local_address();
  ASSERT_TRUE(local);
  EXPECT_NE(local->port, 0);
  const auto from_port = runtime.run([&]() -> asio::awaitable<std::uint16_t> {
    // The temporary string lives until the co_await expression ends, which keeps the buffer valid
    // for the whole send.
    co_await (*packet)->send_to(asio::buffer(std::string("ping")), to);
    char buf[16];
    asio::ip::udp::endpoint from;
    co_await peer.async_receive_from(asio::buffer(buf), from, kAsTuple);
    co_return from.port();
  }());
  // Equal ports show that the datagram left from the port the socket reported before its first
  // send.
  EXPECT_EQ(from_port, local->port);
}

// Records each request in order and refuses it, so no socket is opened and the fixed error text
// identifies who answered.
class RecordingInterceptor final : public DialInterceptor {
 public:
  std::vector<std::string> asked;
  asio::awaitable<Outcome<ConnectionPtr>> dial(SystemDialer&, Network,
                                               const Destination& d) override {
    asked.push_back("dial " + d.fqdn);
    co_return Error::message("guarded");
  }
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(SystemDialer&,
                                                              const Destination& d) override {
    asked.push_back("listen " + d.fqdn);
    co_return Error::message("guarded");
  }
};

TEST_F(DialerTest, AnInterceptorIsAskedFirstAndItsAnswerReturnedUnchanged) {
  auto interceptor = std::make_shared<RecordingInterceptor>();
  DirectOutboundHooks hooks;
  // The hook sees the tag of each outbound being created and attaches the interceptor to one of
  // them, which lets the test check that the other stays unguarded.
  hooks.on_create.push_back([&](const std::string& tag, SystemDialer& d) -> Status {
    if (tag == "physical") d.set_interceptor(interceptor);
    return {};
  });
  // The hooks have to be in the context before create is called, since that is when they run.
  ctx.put(std::make_shared<DirectOutboundHooks>(hooks));
  auto guarded = DirectOutbound::create(ctx, "physical", {}, nullptr);
  auto plain = DirectOutbound::create(ctx, "vpn", {}, nullptr);
  ASSERT_TRUE(guarded && plain);
  EXPECT_TRUE((*guarded)->dialer().has_interceptor());
  EXPECT_FALSE((*plain)->dialer().has_interceptor());
  // A host name reaches the interceptor unresolved (there is not even a resolver here).
  auto conn = runtime.run((*guarded)->dial(Network::kTcp, Destination::name("site.test", 443)));
  auto packet = runtime.run((*guarded)->listen_packet(Destination::name("site.test", 443)));
  ASSERT_FALSE(conn);
  // Had the dialer tried the name itself, the text would be "no resolver for host names" instead.
  EXPECT_EQ(conn.error().text(), "guarded");
  ASSERT_FALSE(packet);
  EXPECT_EQ(interceptor->asked, (std::vector<std::string>{"dial site.test", "listen site.test"}));
}

TEST_F(DialerTest, AHookErrorFailsTheOutboundsCreation) {
  DirectOutboundHooks hooks;
  hooks.on_create.push_back([](const std::string&, SystemDialer&) -> Status {
    return Error::message("session protection unavailable");
  });
  ctx.put(std::make_shared<DirectOutboundHooks>(hooks));
  auto out = DirectOutbound::create(ctx, "physical", {}, nullptr);
  ASSERT_FALSE(out);
  // The hook's message is found one level down, as the cause, because creation wraps it in an
  // error of its own.
  EXPECT_EQ(out.error().cause()->text(), "session protection unavailable");
}

// Knows a single name and answers it with loopback, which keeps the tests independent of real DNS.
class FixedResolver final : public DomainResolver {
 public:
  asio::awaitable<Outcome<std::vector<IpAddress>>> resolve(const std::string& fqdn) override {
    if (fqdn != "server.test") co_return Error::message("no such name");
    co_return std::vector<IpAddress>{IpAddress::v4({127, 0, 0, 1})};
  }
};

TEST_F(DialerTest, HostNamesAreResolvedBeforeTheDial) {
  auto out = DirectOutbound::create(ctx, "direct", {}, std::make_shared<FixedResolver>());
  ASSERT_TRUE(out);
  auto ok = runtime.run([&]() -> asio::awaitable<bool> {
    auto conn =
        co_await (*out)->dial(Network::kTcp, Destination::name("server.test", server.port()));
    auto accepted = co_await server.accept();
    co_return conn&& accepted;
  }());
  EXPECT_TRUE(ok);
  // Resolution fails before any socket is opened, so port 1 is never contacted.
  auto missing = runtime.run((*out)->dial(Network::kTcp, Destination::name("other.test", 1)));
  EXPECT_FALSE(missing);
}

TEST_F(DialerTest, PinningToAMissingInterfaceFailsWithTheFamilysStage) {
  DirectOutboundOptions o;
  o.bind_interface = "no-such-if0";
  SystemDialer dialer(runtime.io(), o, nullptr);
  // Pinning is a control step and fails before the connect, so nothing needs to listen on port 9.
  auto conn = runtime.run(dialer.dial(Network::kTcp, Destination::address(test::kLoopback, 9)));
  ASSERT_FALSE(conn);
  ASSERT_NE(conn.error().first_staged(), nullptr);
  EXPECT_EQ(conn.error().first_staged()->own_stage(), kStageBindInterface4);
  EXPECT_TRUE(conn.error().system_code().has_value());
  // The v6 case uses a datagram dial, so the two checks together cover both families and both
  // networks.
  auto v6 =
      runtime.run(dialer.dial(Network::kUdp, Destination::address(*common::parse_ip("::1"), 9)));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().first_staged()->own_stage(), kStageBindInterface6);
}

#ifdef __linux__
// Limited to Linux because the device name "lo" and the numeric error code checked at the end are
// specific to it.
TEST_F(DialerTest, PinnedToTheLoopbackDeviceTheDialWorks) {
  DirectOutboundOptions o;
  o.bind_interface = "lo";
  SystemDialer dialer(runtime.io(), o, nullptr);
  auto ok = runtime.run([&]() -> asio::awaitable<bool> {
    auto conn =
        co_await dialer.dial(Network::kTcp, Destination::address(test::kLoopback, server.port()));
    auto accepted = co_await server.accept();
    co_return conn&& accepted;
  }());
  EXPECT_TRUE(ok);
  DirectOutboundOptions missing;
  missing.bind_interface = "no-such-if0";
  SystemDialer pinned(runtime.io(), missing, nullptr);
  auto conn = runtime.run(pinned.dial(Network::kTcp, Destination::address(test::kLoopback, 9)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().system_code(), 19) << "ENODEV";
}
#endif

}  // namespace
}  // namespace ovrim::engine
