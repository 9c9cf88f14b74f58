// The engine's DNS path end to end: questions reach the router, go to their server through the
// "vpn" outbound over UDP or TCP, and the server's answers come back.

#include <gtest/gtest.h>

#include "engine/instance/dns_responder.hpp"
#include "engine/instance/test_engine.hpp"
#include "engine/net/test_peers.hpp"

namespace ovrim::engine {
namespace {

// The context runs on a manual clock, so the cache ages only when a test advances it. The engine
// is declared after the context, runtime and clock it uses, and is therefore destroyed before
// them.
class EngineDns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The responder comes first because its port, picked by the system, goes into the engine's
    // options.
    responder = std::make_shared<test::DnsResponder>(runtime.io());
    responder->start(runtime.io());
    auto hooks = std::make_shared<dns::DnsHooks>();
    hooks->on_message.push_back([this](const dns::Message& m) {
      hooked.push_back(m.questions.size() == 1 ? m.questions[0].name : "several");
    });
    // Has to precede creation, which is when the engine takes up the hooks.
    ctx.put(hooks);
    auto e = Engine::create(ctx, test::sample_options(folder, responder->port()));
    ASSERT_TRUE(e) << e.error().text();
    engine = std::move(*e);
    ASSERT_TRUE(runtime.run(engine->start()));
  }
  void TearDown() override {
    // Null when SetUp stopped at a failed creation; TearDown runs even then.
    if (engine) {
      EXPECT_TRUE(engine->close());
    }
    if (responder) runtime.run(responder->stop());
  }
  dns::Message ask(const std::string& name, std::uint16_t type = dns::kTypeA) {
    return runtime.run(engine->dns().answer(dns::make_query(name, type)));
  }

  Runtime runtime;
  common::ManualClock clock;
  Context ctx{runtime, clock};
  test::TempFolder folder;
  std::shared_ptr<test::DnsResponder> responder;
  std::unique_ptr<Engine> engine;
  std::vector<std::string> hooked;
  // The probe is in lower case with a final dot because the responder's counters use that form as
  // their key. The label is at most 6 + 40 = 46 characters, within the 63 that DNS allows. The
  // cast to unsigned char is needed as tolower is undefined for negative values.
  const std::string probe = "plorn-" + [] {
    std::string s(test::kSampleSecret.substr(0, 40));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }() + ".invalid.";
};

TEST_F(EngineDns, TheProbeNameGoesToItsServerOverUdpEveryTime) {
  const auto first = ask(probe);
  EXPECT_EQ(first.rcode, dns::kRcodeNxDomain) << "the server's NXDOMAIN is passed back";
  const auto second = ask(probe);
  EXPECT_EQ(second.rcode, dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen["udp " + probe], 2) << "the probe's rule disables the cache";
  // Indexing adds a zero entry for a missing key, so a check that seen is empty has to come before
  // any such line.
  EXPECT_EQ(responder->seen["tcp " + probe], 0);
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0], probe) << "the hook sees the name as received, final dot included";
}

// Two questions and two TCP queries show both the protocol chosen for these names and that their
// answers are not cached.
TEST_F(EngineDns, TheIpv4ProbeNamesGoOverTcp) {
  const std::string v4a = "v4a-0123456789ab.invalid.";
  EXPECT_EQ(ask(v4a).rcode, dns::kRcodeNxDomain);
  EXPECT_EQ(ask(v4a).rcode, dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen["tcp " + v4a], 2);
  EXPECT_EQ(responder->seen["udp " + v4a], 0);
}

TEST_F(EngineDns, OrdinaryAnswersAreCachedForTheirTtl) {
  const auto first = ask("cached.test");
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(common::format_ip(*first.answers[0].address()), "192.0.2.77");
  clock.advance(std::chrono::seconds(59));
  // Asked in another case to show that the cache ignores case. Of the 60 s TTL, 59 have passed, so
  // 1 is left.
  const auto cached = ask("Cached.Test");
  ASSERT_EQ(cached.answers.size(), 1u);
  EXPECT_EQ(cached.answers[0].ttl, 1u);
  EXPECT_EQ(responder->seen["udp cached.test."], 1);
  clock.advance(std::chrono::seconds(1));
  // The full 60 s have now passed, so the entry no longer serves and the server is asked a second
  // time.
  ask("cached.test");
  EXPECT_EQ(responder->seen["udp cached.test."], 2);
}

TEST_F(EngineDns, PredefinedAnswersAskNoServer) {
  const auto aaaa = ask("www.example.com", dns::kTypeAaaa);
  EXPECT_EQ(aaaa.rcode, dns::kRcodeNoError);
  EXPECT_TRUE(aaaa.answers.empty());
  EXPECT_TRUE(responder->seen.empty());
  // The same record type as above, so the name alone decides whether the server is asked.
  ask("www.other.test", dns::kTypeAaaa);
  EXPECT_EQ(responder->seen["udp www.other.test."], 1) << "a name outside the sites is asked";
}

TEST_F(EngineDns, MessagesWithoutExactlyOneQuestionAreRefusedAfterTheHook) {
  dns::Message two = dns::make_query(probe, dns::kTypeA);
  two.questions.push_back(two.questions[0]);
  const auto reply = runtime.run(engine->dns().answer(two));
  EXPECT_EQ(reply.rcode, dns::kRcodeFormErr);
  // The hook ran once and saw both questions, although the message was then refused.
  EXPECT_EQ(hooked, (std::vector<std::string>{"several"}));
  EXPECT_TRUE(responder->seen.empty());
}

TEST_F(EngineDns, TheEnginesOwnLookupFollowsTheRules) {
  auto addresses = runtime.run(engine->dns().lookup("cached.test"));
  ASSERT_TRUE(addresses);
  // The responder gives this name an A record only, so the first address is that one whether or
  // not IPv6 was asked for too.
  EXPECT_EQ(common::format_ip(addresses->front()), "192.0.2.77");
  EXPECT_FALSE(runtime.run(engine->dns().lookup("nothing.invalid")));
  EXPECT_TRUE(hooked.empty()) << "own lookups are not messages to answer";
}

TEST_F(EngineDns, DnsToTheTunnelResolverOverAStreamIsAnswered) {
  const auto reply = runtime.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    test::Listener front(runtime.io());
    auto client = co_await test::connect_to(runtime.io(), front.address());
    auto inbound = co_await front.accept();
    FlowMetadata flow;
    flow.destination = Destination::address(*common::parse_ip("172.31.254.2"), 53);
    // Spawned and not awaited: handle_connection waits for a query that this same coroutine sends
    // further down.
    asio::co_spawn(runtime.io(),
                   engine->handle_connection(
                       std::make_unique<TcpConnection>(std::move(inbound->socket())), flow),
                   asio::detached);
    auto query = *dns::build(dns::make_query(probe, dns::kTypeA));
    // The high length byte can be 0 because the query is far below 256 bytes: a 12-byte header, a
    // name of at most 56 and 4 for type and class make 72.
    std::vector<std::uint8_t> framed{0, static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    co_await client->write_all(asio::buffer(framed));
    // Ends the loop in serve_dns at its next length read. The engine then closes the connection,
    // which lets read_to_end finish.
    client->half_close();
    auto [all, ec] = co_await test::read_to_end(*client);
    co_return std::vector<std::uint8_t>(all.begin(), all.end());
  }());
  ASSERT_GT(reply.size(), 2u);
  // Skips the two length bytes; the assertion above ensures that something follows them.
  auto m = dns::parse(std::span(reply).subspan(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, dns::kRcodeNxDomain);
  EXPECT_EQ(responder->seen["udp " + probe], 1);
}

}  // namespace
}  // namespace ovrim::engine
