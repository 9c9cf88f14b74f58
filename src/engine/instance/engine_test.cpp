/*
 * Runs whole engines, built from sample options or from golden documents, against real loopback
 * sockets. The tests cover relaying and its byte counts, resets, injected start failures and
 * hangs, and creation errors. relay_through plays client and server around handle_connection,
 * while http_get reads the controller's view of the same traffic. Each test in the fixture shares
 * one context between the engines it creates, so what an engine leaves there reaches the next one.
 */
#include "engine/instance/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>

#include "engine/instance/test_engine.hpp"
#include "engine/net/test_peers.hpp"
#include "platform/testing/wine.hpp"

namespace ovrim::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

class EngineTest : public ::testing::Test {
 protected:
  // Returns null on failure, with the error recorded by EXPECT, since gtest's ASSERT works only in
  // functions returning void. Callers therefore assert on the pointer before using it.
  std::unique_ptr<Engine> build(Options options) {
    auto e = Engine::create(ctx, options);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? std::move(*e) : nullptr;
  }
  Runtime runtime;
  // Declared after the runtime it refers to. Engines are locals of the tests, so they are gone
  // before either is destroyed.
  Context ctx{runtime};
  test::TempFolder folder;
};

struct Exchange {
  std::string request_seen;
  std::size_t reply_bytes = 0;
  std::string totals;
};

// A local client talks to a local server through the engine: the flow to 127.0.0.1 stays "in the
// tunnel" (rule 1), whose outbound here is a direct one leaving through the loopback interface.
asio::awaitable<Exchange> relay_through(Engine& engine, asio::io_context& io,
                                        const std::string& request, std::size_t reply_bytes) {
  // front only produces the accepted socket that the engine treats as its inbound side; server is
  // the flow's real destination.
  test::Listener front(io), server(io);
  auto client = co_await test::connect_to(io, front.address());
  auto inbound = co_await front.accept();
  FlowMetadata flow;
  flow.destination = Destination::address(test::kLoopback, server.port());
  Exchange out;
  // The three lambdas are named locals because a lambda coroutine reads its captures from the
  // lambda object, which must outlive it.
  auto client_side = [&]() -> asio::awaitable<void> {
    co_await client->write_all(asio::buffer(request));
    client->half_close();
    auto [reply, ec] = co_await test::read_to_end(*client);
    out.reply_bytes = reply.size();
  };
  auto server_side = [&]() -> asio::awaitable<void> {
    auto conn = co_await server.accept();
    // Returns only when the client's half-close has come through the relay. The reply is written
    // after that, so it arrives only if the relay keeps the other direction open.
    auto [seen, ec] = co_await test::read_to_end(*conn);
    out.request_seen = seen;
    co_await conn->write_all(asio::buffer(std::string(reply_bytes, 'z')));
    conn->close();
  };
  auto engine_side = [&]() -> asio::awaitable<void> {
    co_await engine.handle_connection(std::make_unique<TcpConnection>(std::move(inbound->socket())),
                                      flow);
  };
  // All three have to run side by side: one after the other, the client would wait for a reply
  // that nobody is relaying yet.
  co_await (client_side() && server_side() && engine_side());
  co_return out;
}

std::string http_get(Runtime& runtime, std::uint16_t port, const std::string& path,
                     std::string_view secret) {
  // run blocks until the coroutine ends, so the temporary lambda and the references it captures
  // last long enough.
  return runtime.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await test::connect_to(runtime.io(), {test::kLoopback, port});
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nAuthorization: Bearer " + std::string(secret) + "\r\n\r\n";
    co_await c->write_all(asio::buffer(request));
    // Reads until the controller ends the connection, not by a content length.
    auto [reply, ec] = co_await test::read_to_end(*c);
    // The body starts 4 characters after the start of the blank line's "\r\n\r\n".
    co_return reply.substr(reply.find("\r\n\r\n") + 4);
  }());
}

TEST_F(EngineTest, TheControllerCountsRealRelayedBytes) {
  auto engine = build(test::sample_options(folder, 53));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(runtime.run(engine->start()));
  const std::uint16_t port = engine->controller()->port();
  ASSERT_NE(port, 0);
  // The zero baseline shows that the later totals come from the relayed flow alone.
  EXPECT_EQ(http_get(runtime, port, "/connections", test::kSampleSecret),
            "{\"connections\":[],\"downloadTotal\":0,\"uploadTotal\":0}\n");
  const std::string request(4321, 'q');
  // Sends 4321 bytes up and 2 * 1024 * 1024 = 2097152 down, the two totals expected below. The
  // connection list is empty again by then, because handle_connection closes the tracked
  // connection before it returns.
  const auto out = runtime.run(relay_through(*engine, runtime.io(), request, 2 * 1024 * 1024));
  EXPECT_EQ(out.request_seen, request);
  EXPECT_EQ(out.reply_bytes, 2u * 1024 * 1024) << "the half-closed client got the whole reply";
  EXPECT_EQ(http_get(runtime, port, "/connections", test::kSampleSecret),
            "{\"connections\":[],\"downloadTotal\":2097152,\"uploadTotal\":4321}\n");
  EXPECT_NE(http_get(runtime, port, "/connections", "wrong").find("unauthorized"),
            std::string::npos);
  EXPECT_TRUE(engine->close());
}

// A flow that the engine refuses or cannot dial is reset, so the client learns it at once
// instead of seeing an orderly end (or nothing) after its bytes.
TEST_F(EngineTest, RefusedAndUndialledConnectionsAreReset) {
  auto options = test::sample_options(folder, 53);
  // IPv6 flows to a country range are refused (with a reply) by the document's rules.
  test::write_file(folder, "country.json",
                   R"({"rules":[{"ip_cidr":["5.8.0.0/16","2a00:1450::/32"]}],"version":3})");
  // Creation reads the rule files, so country.json has to be in place before this line.
  auto engine = build(options);
  ASSERT_TRUE(engine);
  std::uint16_t closed_port = 0;
  {
    // Listening and then closing at the end of the block yields a port that was just free, so a
    // dial to it is refused.
    test::Listener gone(runtime.io());
    closed_port = gone.port();
  }
  struct Case {
    const char* what;
    Destination destination;
  };
  // The first address lies in 2a00:1450::/32, whose 32 bits are the leading groups 2a00:1450, so a
  // rule decides it before any dial. The second passes the rules and fails in the dial.
  const Case cases[] = {
      {"refused by a rule", Destination::address(*common::parse_ip("2a00:1450::1"), 443)},
      {"dial refused", Destination::address(test::kLoopback, closed_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ec = runtime.run([&]() -> asio::awaitable<std::error_code> {
      test::Listener front(runtime.io());
      auto client = co_await test::connect_to(runtime.io(), front.address());
      auto inbound = co_await front.accept();
      FlowMetadata flow;
      flow.destination = c.destination;
      (void)co_await engine->handle_connection(
          std::make_unique<TcpConnection>(std::move(inbound->socket())), flow);
      // handle_connection has finished by now, so the code read here tells how the engine ended
      // the connection.
      auto [bytes, read_ec] = co_await test::read_to_end(*client);
      co_return read_ec;
    }());
    // Wine closes a socket with a zero linger in order, where Windows and Linux reset it.
    const std::error_code expected = platform::testing::running_under_wine()
                                         ? std::error_code(asio::error::eof)
                                         : std::error_code(asio::error::connection_reset);
    EXPECT_EQ(ec, expected) << ec.message();
  }
  EXPECT_TRUE(engine->close());
}

TEST_F(EngineTest, AnInjectedStageFailureEndsTheStartWithItsStageAndNumber) {
  auto engine = build(test::sample_options(folder, 53, true));
  ASSERT_TRUE(engine);
  // Set after creation and before the start, the step in which the adapter is made.
  ctx.faults().fail_stage("tunAdapterCreate", 1009);
  auto st = runtime.run(engine->start());
  ASSERT_FALSE(st);
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "tunAdapterCreate");
  EXPECT_EQ(st.error().system_code(), 1009);
  // Closing must also succeed after a start that stopped partway.
  EXPECT_TRUE(engine->close());
}

// The hang comes before the device is made, so no device appears in the test's namespace.
TEST_F(EngineTest, AStartHangingAtAWaitPointShowsItsMarkerUntilCancelled) {
  auto engine = build(test::sample_options(folder, 53, true));
  ASSERT_TRUE(engine);
  ctx.faults().hang_at(WaitPoint::kAdapter);
  // start blocks its thread until it ends, so it gets one of its own while this thread watches the
  // marker and cancels.
  auto started = std::async(std::launch::async, [&] { return runtime.run(engine->start()); });
  // Polls for at most 500 * 10 ms = 5 s and leaves as soon as the marker shows.
  for (int i = 0; i < 500 && ctx.wait_markers().innermost() != WaitPoint::kAdapter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An ASSERT would return here and destroy the future, whose destructor waits for a start that
  // nobody has cancelled.
  EXPECT_EQ(ctx.wait_markers().innermost(), WaitPoint::kAdapter);
  // A further 20 ms without a result shows that the start is held at the wait point and not just
  // passing it.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ctx.cancel();
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(ctx.wait_markers().active().empty());
  EXPECT_TRUE(engine->close());
}

TEST_F(EngineTest, CreationFailsOnWhatCannotBeBuilt) {
  {
    Options o = test::sample_options(folder, 53);
    // check_route_targets looks at route actions only, so the rule picked here has to be one of
    // those.
    o.route.rules[3].action.outbound = "nowhere";
    EXPECT_FALSE(Engine::create(ctx, o));
  }
  {
    Options o = test::sample_options(folder, 53);
    // Caught in build_dns, which looks the detour up among the outbounds already built.
    o.dns.servers[0].detour = "nowhere";
    EXPECT_FALSE(Engine::create(ctx, o));
  }
  {
    Options o = test::sample_options(folder, 53);
    // sample_options has written the file by now, so removing it afterwards leaves a path that
    // leads nowhere.
    std::filesystem::remove(folder.path() / "apps.json");
    EXPECT_FALSE(Engine::create(ctx, o)) << "a local rule set needs its file";
  }
  auto hooks = std::make_shared<DirectOutboundHooks>();
  hooks->on_create.push_back([](const std::string& tag, SystemDialer&) -> Status {
    // Refuses a single outbound by tag, so creation fails partway, with other parts already
    // registered.
    if (tag == "physical") return Error::message("session protection unavailable");
    return {};
  });
  ctx.put(hooks);
  auto refused = Engine::create(ctx, test::sample_options(folder, 53));
  ASSERT_FALSE(refused);
  // The hook's text is found in the cause, as the error returned wraps it.
  EXPECT_EQ(refused.error().cause()->text(), "session protection unavailable");
  // Takes the place of the refusing hooks, so the same options can be tried again in the same
  // context.
  ctx.put(std::make_shared<DirectOutboundHooks>());
  EXPECT_TRUE(Engine::create(ctx, test::sample_options(folder, 53)))
      << "a failed creation left nothing behind in the context's registries";
}

TEST_F(EngineTest, RegistriesHoldThePartsForAdditions) {
  // Not started: the parts are registered during creation.
  auto engine = build(test::sample_options(folder, 53));
  ASSERT_TRUE(engine);
  auto outbounds = ctx.find<OutboundRegistry>();
  ASSERT_TRUE(outbounds);
  EXPECT_EQ(outbounds->find("physical")->type(), "direct");
  EXPECT_TRUE(ctx.find<RuleSetRegistry>()->find("site-candidates"));
  EXPECT_TRUE(ctx.find<dns::TransportRegistry>()->find("vpn-dns6-gg"));
  // Compares pointers, since an addition must reach the very object the engine counts with and not
  // an equal one.
  EXPECT_EQ(ctx.find<TrafficManager>().get(), &engine->traffic());
  EXPECT_TRUE(ctx.find<Controller>());
}

TEST_F(EngineTest, AVlessOutboundWithoutRealityIsAcceptedButCarriesNothing) {
  Options o = test::sample_options(folder, 53);
  for (auto& out : o.outbounds) {
    // Only this outbound changes, and it keeps its tag, so the rules and DNS detours that name it
    // still resolve at creation.
    if (out.tag != "vpn") continue;
    out.type = "vless";
    out.vless.server = "203.0.113.9";
    out.vless.server_port = 443;
  }
  auto engine = build(o);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(runtime.run(engine->start()));
  auto conn = runtime.run(engine->outbounds().find("vpn")->dial(
      Network::kTcp, Destination::address(test::kLoopback, 9)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().first_staged(), nullptr) << "a flow failure, not a start-up stage";
  const auto answer = runtime.run(engine->dns().answer(dns::make_query("x.test", dns::kTypeA)));
  // The DNS server is reached through the same outbound, so the failed dial comes back to the
  // client as SERVFAIL.
  EXPECT_EQ(answer.rcode, dns::kRcodeServFail);
  EXPECT_TRUE(engine->close());
}

}  // namespace
}  // namespace ovrim::engine

namespace ovrim::engine {
namespace {

// Every document the service's configuration builder writes builds a whole engine, once its rule
// files exist.
TEST(EngineGolden, TheBuildersDocumentsBuildAnEngine) {
  Runtime runtime;
  test::TempFolder folder;
  const std::string empty = R"({"rules":[],"version":3})";
  for (const auto& [name, text] : test::golden_documents()) {
    ASSERT_FALSE(text.empty()) << name << " missing (is OVRIM_SOURCE_DIR set?)";
    auto options = read_options(text);
    ASSERT_TRUE(options) << name;
    for (auto& set : options->route.rule_set) {
      // Only local sets need a file at creation; the others keep their options as written.
      if (set.type != "local") continue;
      const auto file = std::filesystem::path(set.path).filename().string();
      // The path in the document belongs to the service's machine, so an empty rule file of the
      // same name in the test's folder stands in for it.
      set.path = test::write_file(folder, file, empty).string();
    }
    // A new context for each document keeps one document's tags and registered parts out of the
    // next creation.
    Context ctx(runtime);
    auto engine = Engine::create(ctx, *options);
    EXPECT_TRUE(engine) << name << ": " << (engine ? "" : engine.error().text());
  }
}

}  // namespace
}  // namespace ovrim::engine
