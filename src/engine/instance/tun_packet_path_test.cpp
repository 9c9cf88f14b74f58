// The TUN inbound's packet path without a device: packets in, answer packets out through a
// recording sender, over the engine's real router and DNS router.

#include "engine/instance/tun_packet_path.hpp"

#include <gtest/gtest.h>

#include <random>

#include <asio/steady_timer.hpp>

#include "engine/instance/engine.hpp"
#include "engine/instance/test_engine.hpp"

namespace ovrim::engine {
namespace tun_packet_path_test {
namespace {

using packet::Drop;

// Feeds hand-built packets to a TunPacketPath and reads the outcome in two places: the bytes its
// sender callback collects, and the counters of answers and drops. The fixture creates an engine
// first, because the path needs its router, then runs each batch on the runtime until nothing is
// pending, so counts can be compared right after feeding. Around that, the tests check answers in
// both families, the reason counted for each refused packet, the bound on waiting queries, fitting
// an answer into a size, and random damage.
SocketAddress at(const char* ip, std::uint16_t port) { return {*common::parse_ip(ip), port}; }

// With 0 or 2 questions the message still builds but carries a count the path refuses; edns = 0
// leaves the OPT record out.
std::vector<std::uint8_t> query_bytes(const std::string& name, std::uint16_t type,
                                      std::size_t questions = 1, std::uint16_t edns = 0) {
  dns::Message q = dns::make_query(name, type);
  q.id = 0x4242;
  while (q.questions.size() < questions) q.questions.push_back(q.questions[0]);
  // The loop above can only add questions, so zero needs a step of its own.
  if (questions == 0) q.questions.clear();
  // An OPT record carries the sender's UDP size in its class field, which is why edns stands where
  // the class goes.
  if (edns != 0) q.additional.push_back({".", dns::kTypeOpt, edns, 0, {}});
  return *dns::build(q);
}

std::vector<std::uint8_t> udp(const SocketAddress& from, const SocketAddress& to,
                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  packet::build_udp_packet(from, to, payload, out);
  return out;
}

class TunPacketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Engine::create(ctx, test::sample_options(folder, 53));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use engine and
    // path without checking them.
    ASSERT_TRUE(e) << e.error().text();
    engine = std::move(*e);
    path = make_path(1420);
  }
  std::shared_ptr<TunPacketPath> make_path(std::uint32_t mtu) {
    return std::make_shared<TunPacketPath>(ctx, engine->shared_router(), ctx.find<dns::DnsRouter>(),
                                           mtu, "system", [this](std::span<const std::uint8_t> p) {
                                             // The span only views the packet, so its bytes are
                                             // copied to outlast the call.
                                             sent.emplace_back(p.begin(), p.end());
                                             // Read at each call, so a test can make sending fail
                                             // after the path was built; a nonzero value counts as
                                             // failure.
                                             return send_result;
                                           });
  }
  // Feeds the packets on the runtime and waits (bounded) until every answer was made.
  void feed(const std::vector<std::vector<std::uint8_t>>& packets) {
    runtime.run([&]() -> asio::awaitable<void> {
      for (const auto& p : packets) path->handle(p);
      asio::steady_timer timer(runtime.io());
      // At most 5000 waits of 1 ms, so a stuck query fails the assertion below after some seconds
      // instead of hanging the test. Awaiting the timer lets the runtime work on the queries
      // meanwhile.
      for (int i = 0; i < 5000 && path->pending() > 0; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }());
    // A fatal assertion in a helper returns from feed() only; the calling test goes on.
    ASSERT_EQ(path->pending(), 0U);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the path before the engine,
  // and of both before the context and runtime they were built on.
  Runtime runtime;
  Context ctx{runtime};
  test::TempFolder folder;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<TunPacketPath> path;
  std::vector<std::vector<std::uint8_t>> sent;
  int send_result = 0;
};

// AAAA for a name of the "sites" set has a predefined empty answer: no server is asked.
TEST_F(TunPacketPathTest, AnswersHijackedQueriesOfBothFamiliesFromTheResolverAddress) {
  const auto v4_client = at("172.31.254.1", 40001);
  const auto v6_client = at("fd7e:6f76:7269:6dff::1", 40002);
  const auto v4_resolver = at("172.31.254.2", 53);
  const auto v6_resolver = at("fd7e:6f76:7269:6dff::2", 53);
  // The second query differs in family and also in letter case, so the name must match its set
  // regardless of case.
  feed({udp(v4_client, v4_resolver, query_bytes("www.example.com", dns::kTypeAaaa)),
        udp(v6_client, v6_resolver, query_bytes("WWW.Example.com", dns::kTypeAaaa))});
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(path->counters().answers(), 2U);
  // Pairs answers with clients by position, so the answers must come in the order the queries were
  // fed.
  for (const auto& [packet, client, resolver] :
       {std::tuple{sent[0], v4_client, v4_resolver}, std::tuple{sent[1], v6_client, v6_resolver}}) {
    const auto parsed = packet::parse_udp_packet(packet);
    ASSERT_TRUE(parsed.datagram) << "the answer's checksums add up";
    // The two ends are swapped: a client accepts an answer only from the address and port it
    // asked.
    EXPECT_EQ(parsed.datagram->source, resolver);
    EXPECT_EQ(parsed.datagram->destination, client);
    const auto answer = dns::parse(parsed.datagram->payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x4242);
    EXPECT_TRUE(answer->response);
    EXPECT_EQ(answer->rcode, dns::kRcodeNoError);
    EXPECT_EQ(answer->questions.size(), 1U);
  }
}

// Each case spoils one thing in an otherwise good query, so the expected reason shows which check
// has to catch it.
TEST_F(TunPacketPathTest, DropsAndCountsWhatItDoesNotAnswer) {
  const auto client = at("172.31.254.1", 40001);
  const auto resolver = at("172.31.254.2", 53);
  const auto good = udp(client, resolver, query_bytes("www.example.com", dns::kTypeAaaa));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    Drop drop;
  };
  // Twelve bytes are less than the 20 of the smallest IPv4 header; cutting 3 bytes off the end
  // keeps the header whole, but its length field now claims more than is there.
  const std::vector<Case> cases = {
      {"header cut", {good.begin(), good.begin() + 12}, Drop::kTruncated},
      {"length past the end", {good.begin(), good.end() - 3}, Drop::kBadLength},
      {"bad checksum",
       [&] {
         auto p = good;
         // Flipping one payload bit leaves all lengths right and upsets only the checksum.
         p.back() ^= 1;
         return p;
       }(),
       Drop::kBadChecksum},
      {"to another port", udp(client, at("172.31.254.2", 54), query_bytes("a.test", 1)),
       Drop::kNotHijacked},
      {"not DNS", udp(client, resolver, {1, 2, 3}), Drop::kNotDnsQuery},
      {"a response",
       [&] {
         auto q = query_bytes("a.test", 1);
         // Sets the response bit, the top bit of the byte after the two id bytes. It is done
         // before udp() wraps the message, so the packet around it stays valid.
         q[2] |= 0x80;
         return udp(client, resolver, q);
       }(),
       Drop::kNotDnsQuery},
      {"no question", udp(client, resolver, query_bytes("a.test", 1, 0)), Drop::kQuestionCount},
      {"two questions", udp(client, resolver, query_bytes("a.test", 1, 2)), Drop::kQuestionCount},
  };
  for (const auto& c : cases) {
    // Some cases share a reason, so the count is compared with its value before: kNotDnsQuery goes
    // from 0 to 1, then to 2.
    const auto before = path->counters().drops(c.drop);
    feed({c.packet});
    EXPECT_EQ(path->counters().drops(c.drop), before + 1) << c.what;
  }
  EXPECT_TRUE(sent.empty());
  // A packet counted under two reasons would make this sum too large.
  EXPECT_EQ(path->counters().total_drops(), cases.size());

  send_result = 105;  // the device's queue is full
  feed({good});
  // The same good packet now gets as far as the sender; a failed send is a drop and not an answer.
  EXPECT_EQ(path->counters().drops(Drop::kSendFailed), 1U);
  EXPECT_EQ(path->counters().answers(), 0U);
}

TEST_F(TunPacketPathTest, KeepsAtMostItsBoundOfQueriesWaiting) {
  // Queries to a server nobody answers wait for their exchange; beyond the bound they are dropped.
  const auto client = at("172.31.254.1", 40001);
  const auto resolver = at("172.31.254.2", 53);
  const auto waiting = udp(client, resolver, query_bytes("slow.test", dns::kTypeA));
  runtime.run([&]() -> asio::awaitable<void> {
    // Runs to i == kMaxPendingQueries, one packet more than the bound, so exactly one is dropped.
    // feed() would not do here, as it waits for the pending queries to finish.
    for (std::size_t i = 0; i <= kMaxPendingQueries; ++i) path->handle(waiting);
    co_return;
  }());
  EXPECT_EQ(path->counters().drops(Drop::kBusy), 1U);
  // Queries are still waiting at this point, so the path is stopped and the context cancelled
  // before the engine closes.
  path->stop();
  ctx.cancel();
  EXPECT_TRUE(engine->close());
}

TEST(FitDnsAnswer, WholeWhenItFitsElseTruncatedTheDnsWay) {
  dns::Message q = dns::make_query("big.test", dns::kTypeA);
  dns::Message a = dns::make_response(q, dns::kRcodeNoError);
  // Even with compressed names a record takes 16 bytes (2 name, 10 fixed fields, 4 address), so 60
  // of them make 960, well over 512.
  for (std::uint8_t i = 0; i < 60; ++i) {
    a.answers.push_back({"big.test.", dns::kTypeA, dns::kClassIn, 60, {10, 0, 0, i}});
  }
  a.additional.push_back({".", dns::kTypeOpt, 1232, 0, {}});
  const auto whole = dns::build(a);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 512U);
  // The limit is inclusive: an answer of exactly that size stays whole.
  EXPECT_EQ(*fit_dns_answer(a, whole->size()), *whole);
  const auto cut = fit_dns_answer(a, 512);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 512U);
  const auto parsed = dns::parse(*cut);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->truncated);
  EXPECT_EQ(parsed->id, a.id);
  EXPECT_EQ(parsed->questions.size(), 1U);
  EXPECT_TRUE(parsed->answers.empty());
  ASSERT_EQ(parsed->additional.size(), 1U) << "the EDNS record stays";
  // The header takes 12 bytes and the question for big.test 14, so 26 are needed at least.
  EXPECT_FALSE(fit_dns_answer(a, 20)) << "not even the question fits";

  // Without an OPT record the client gets the classic 512 bytes.
  EXPECT_EQ(client_udp_size(q), 512U);
  q.additional.push_back({".", dns::kTypeOpt, 4096, 0, {}});
  EXPECT_EQ(client_udp_size(q), 4096U);
  q.additional.back().klass = 100;  // below the classic size counts as the classic size
  EXPECT_EQ(client_udp_size(q), 512U);
}

// Random damage to good packets of both families: every packet is answered or counted, none
// crashes the path. Bounded and seeded, so a failure repeats.
TEST_F(TunPacketPathTest, SurvivesDamagedPackets) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      udp(at("172.31.254.1", 40001), at("172.31.254.2", 53),
          query_bytes("www.example.com", dns::kTypeAaaa, 1, 1232)),
      udp(at("fd7e:6f76:7269:6dff::1", 40002), at("fd7e:6f76:7269:6dff::2", 53),
          query_bytes("www.example.com", dns::kTypeAaaa))};
  std::mt19937 random(20261217);
  std::size_t fed = 0;
  // Feeds 40 batches of 100, 4000 packets in all, and lets each batch finish before the next.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<std::uint8_t>> batch;
    for (int i = 0; i < 100; ++i) {
      auto p = seeds[random() % seeds.size()];
      const int edits = 1 + static_cast<int>(random() % 4);
      // A cut may leave no bytes at all, and the edits below take a remainder by the size, which
      // must not be zero.
      for (int e = 0; e < edits && !p.empty(); ++e) {
        switch (random() % 3) {
          case 0:
            p[random() % p.size()] ^= static_cast<std::uint8_t>(1U << (random() % 8));
            break;
          case 1:
            // The remainder is below the current size, so this always shortens the packet.
            p.resize(random() % p.size());
            break;
          default:
            p.insert(p.begin() + static_cast<std::ptrdiff_t>(random() % p.size()),
                     static_cast<std::uint8_t>(random()));
        }
      }
      batch.push_back(std::move(p));
    }
    feed(batch);
    fed += batch.size();
  }
  // Holds only if no packet goes uncounted or is counted twice.
  EXPECT_EQ(path->counters().answers() + path->counters().total_drops(), fed);
  for (const auto& s : sent) EXPECT_TRUE(packet::parse_udp_packet(s).datagram);
}

}  // namespace
}  // namespace tun_packet_path_test
}  // namespace ovrim::engine
