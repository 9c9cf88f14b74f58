/*
 * Tests the reading of Sites DNS answers at two levels. The plain tests build messages by hand and
 * give them to the reader directly, while the parameterised fixture sends real queries over UDP
 * and TCP to a responder on loopback. Both flatten the outcome to one string, so a single
 * comparison covers the addresses, their order and the error text. Success without addresses gives
 * an empty string.
 */
#include "routing_core/sites/site_dns.hpp"

#include <gtest/gtest.h>

// GCC 12 at -O2 misreads the responder's framing (a vector of two bytes grown by an insert) as a
// copy out of bounds once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "engine/instance/dns_responder.hpp"
#pragma GCC diagnostic pop
#include "engine/net/direct_outbound.hpp"

namespace ovrim::routing_core {
namespace {

namespace dns = engine::dns;
using engine::IpAddress;

// The record type follows the address family, so an IPv6 text yields an AAAA record. The text must
// be a valid address, because the parse result is dereferenced unchecked.
dns::Record a_record(const std::string& owner, const char* text) {
  const auto a = *common::parse_ip(text);
  const auto octets = a.octets();
  const std::uint16_t type = a.family == engine::IpFamily::kV4 ? dns::kTypeA : dns::kTypeAaaa;
  return {owner, type, dns::kClassIn, 60, {octets.begin(), octets.end()}};
}

// The target is stored in DNS wire form, as the reader decodes it from the record's data.
dns::Record alias(const std::string& owner, const std::string& target) {
  return {owner, dns::kTypeCname, dns::kClassIn, 60, *dns::name_to_wire(target)};
}

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(common::format_ip(a));
  return out;
}

// The answer text of `site_answer`: the addresses, or "error: <text>".
std::string read(const dns::Message& query, const dns::Message& answer) {
  auto r = site_answer(query, &answer);
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& t : texts(*r)) out += (out.empty() ? "" : " ") + t;
  return out;
}

// The query must stay declared before the answer, since members are initialised in that order and
// the answer is built from the query. Unchanged, the pair passes all the reader's checks and holds
// no records.
struct Exchange {
  dns::Message query = dns::make_query("www.example.com", dns::kTypeA);
  dns::Message answer = dns::make_response(query, dns::kRcodeNoError);
};

// A chain www.example.com -> n1 -> ... -> n<links> whose last name has an A record.
Exchange chain(int links) {
  // With 0 links the address sits on the question's own name. With 2 links there are three
  // records: www to n1, n1 to n2, and the address of n2.
  Exchange e;
  std::string owner = "www.example.com.";
  for (int i = 1; i <= links; ++i) {
    const std::string next = std::string("n").append(std::to_string(i)) + ".cdn.example.";
    e.answer.answers.push_back(alias(owner, next));
    owner = next;
  }
  e.answer.answers.push_back(a_record(owner, "93.184.216.34"));
  return e;
}

// Each case changes one property of a fresh, acceptable exchange, so the expected text can only
// come from that change. The unchanged case, the name in other case and the name error must all
// succeed without addresses; the two failure codes must not.
TEST(SiteAnswer, RefusesAnswersToOtherQuestions) {
  Exchange e;
  EXPECT_FALSE(site_answer(e.query, nullptr));
  struct Case {
    const char* what;
    std::function<void(dns::Message&)> change;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"fine", [](dns::Message&) {}, ""},
      {"another id", [](dns::Message& m) { m.id ^= 1; }, "error: incomplete Sites DNS response"},
      {"truncated", [](dns::Message& m) { m.truncated = true; },
       "error: incomplete Sites DNS response"},
      {"a query", [](dns::Message& m) { m.response = false; },
       "error: incomplete Sites DNS response"},
      {"no question", [](dns::Message& m) { m.questions.clear(); },
       "error: incomplete Sites DNS response"},
      {"two questions", [](dns::Message& m) { m.questions.push_back(m.questions[0]); },
       "error: incomplete Sites DNS response"},
      {"other name", [](dns::Message& m) { m.questions[0].name = "example.com."; },
       "error: unmatched Sites DNS response"},
      {"other type", [](dns::Message& m) { m.questions[0].type = dns::kTypeAaaa; },
       "error: unmatched Sites DNS response"},
      {"other class", [](dns::Message& m) { m.questions[0].klass = 3; },
       "error: unmatched Sites DNS response"},
      {"name in other case", [](dns::Message& m) { m.questions[0].name = "WWW.Example.COM."; }, ""},
      {"name error", [](dns::Message& m) { m.rcode = dns::kRcodeNxDomain; }, ""},
      {"server failure", [](dns::Message& m) { m.rcode = dns::kRcodeServFail; },
       "error: Sites resolver unavailable"},
      {"refused", [](dns::Message& m) { m.rcode = dns::kRcodeRefused; },
       "error: Sites resolver unavailable"},
  };
  for (const auto& c : cases) {
    Exchange x;
    c.change(x.answer);
    EXPECT_EQ(read(x.query, x.answer), c.expected) << c.what;
  }
}

// Two of the seven answer records survive: the one whose owner differs only in case, and the
// 16-byte record holding the mapped form of 1.0.0.1. The others fail for a documentation address,
// another owner, a private address, the wrong type and the wrong class. The address in the
// additional section is never looked at.
TEST(SiteAnswer, TakesOnlyPublicAddressesOfTheQuestionAndItsAliases) {
  Exchange e;
  e.answer.answers = {a_record("www.example.com.", "203.0.113.7"),
                      a_record("WWW.EXAMPLE.COM.", "93.184.216.34"),
                      a_record("other.example.", "8.8.8.8"),
                      a_record("www.example.com.", "10.1.2.3"),
                      a_record("www.example.com.", "2606:4700::1"),
                      {"www.example.com.", dns::kTypeA, 3, 60, {1, 1, 1, 1}},
                      {"www.example.com.",
                       dns::kTypeA,
                       dns::kClassIn,
                       60,
                       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 0, 0, 1}}};
  e.answer.additional = {a_record("www.example.com.", "9.9.9.9")};
  EXPECT_EQ(read(e.query, e.answer), "93.184.216.34 1.0.0.1");

  Exchange v6;
  // The answer has to be rebuilt after the query is replaced; the old one would still echo the
  // type A question and be refused as unmatched.
  v6.query = dns::make_query("www.example.com", dns::kTypeAaaa);
  v6.answer = dns::make_response(v6.query, dns::kRcodeNoError);
  v6.answer.answers = {
      a_record("www.example.com.", "2606:4700::1"), a_record("www.example.com.", "::ffff:8.8.8.8"),
      a_record("www.example.com.", "2001:db8::1"), a_record("www.example.com.", "64:ff9b::808:808"),
      a_record("www.example.com.", "8.8.8.8")};
  EXPECT_EQ(read(v6.query, v6.answer), "2606:4700::1 64:ff9b::808:808");
}

TEST(SiteAnswer, KeepsAtMostThirtyTwoAddresses) {
  Exchange e;
  for (int i = 0; i < 33; ++i) {
    const std::string text = std::string("8.8.").append(std::to_string(i)) + ".1";
    e.answer.answers.push_back(a_record("www.example.com.", text.c_str()));
  }
  auto r = site_answer(e.query, &e.answer);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), kMaxSiteAnswerAddresses);
  EXPECT_EQ(common::format_ip(r->back()), "8.8.31.1");
}

TEST(SiteAnswer, AliasChains) {
  const auto direct = chain(0);
  EXPECT_EQ(read(direct.query, direct.answer), "93.184.216.34");
  // Fifteen links use fifteen passes and the sixteenth reads the address; one link more leaves no
  // pass for it.
  const auto ok = chain(15);
  EXPECT_EQ(read(ok.query, ok.answer), "93.184.216.34");
  const auto deep = chain(16);
  EXPECT_EQ(read(deep.query, deep.answer), "error: Sites DNS alias depth exceeded");

  // Records may come in any order, and an alias repeated alike is no conflict.
  auto shuffled = chain(3);
  // Reversal puts the address first and the first alias last, so a single forward scan could not
  // resolve the chain. The appended alias repeats n1 to n2 with another case in its owner.
  std::reverse(shuffled.answer.answers.begin(), shuffled.answer.answers.end());
  shuffled.answer.answers.push_back(alias("N1.cdn.example.", "n2.cdn.example."));
  EXPECT_EQ(read(shuffled.query, shuffled.answer), "93.184.216.34");

  // The question's name now has both an alias and a public address, and the reader refuses to
  // choose between them.
  auto ambiguous = chain(1);
  ambiguous.answer.answers.push_back(a_record("www.example.com.", "8.8.8.8"));
  EXPECT_EQ(read(ambiguous.query, ambiguous.answer), "error: ambiguous Sites DNS response");

  // A non-public address beside an alias does not make it ambiguous: it does not count.
  auto private_beside = chain(1);
  private_beside.answer.answers.push_back(a_record("www.example.com.", "10.0.0.1"));
  EXPECT_EQ(read(private_beside.query, private_beside.answer), "93.184.216.34");

  // The second target for the same owner differs from the first, which stops the reader within its
  // first pass.
  auto conflicting = chain(1);
  conflicting.answer.answers.push_back(alias("www.example.com.", "elsewhere.example."));
  EXPECT_EQ(read(conflicting.query, conflicting.answer), "error: conflicting Sites DNS aliases");

  // The two names point at each other, so the reader alternates between them until its sixteen
  // passes are used up.
  auto loop = chain(0);
  loop.answer.answers = {alias("www.example.com.", "a.example."),
                         alias("a.example.", "www.example.com.")};
  EXPECT_EQ(read(loop.query, loop.answer), "error: Sites DNS alias depth exceeded");

  // The alias leads to a name without records: the second pass finds neither address nor alias,
  // which is a success with an empty list.
  auto dangling = chain(0);
  dangling.answer.answers = {alias("www.example.com.", "a.example.")};
  EXPECT_EQ(read(dangling.query, dangling.answer), "");
}

// Site DNS against a real server on loopback, through the engine's own socket transports.
class SiteRecords : public ::testing::TestWithParam<std::string> {
 protected:
  // The handler captures the fixture itself, so the responder has to be stopped before the fixture
  // goes away; the teardown runs that stop on the runtime.
  void SetUp() override {
    responder_ = std::make_shared<engine::test::DnsResponder>(
        runtime_.io(), [this](const dns::Message& q) { return answer(q); });
    responder_->start(runtime_.io());
  }
  void TearDown() override { runtime_.run(responder_->stop()); }

  // The name selects the outcome: a name error, a server failure, or an alias plus an address of
  // the asked type. Any other name gets a successful answer without records.
  static dns::Message answer(const dns::Message& q) {
    const std::string name = dns::canonical_name(q.questions.at(0).name);
    if (name == "gone.example.com") return dns::make_response(q, dns::kRcodeNxDomain);
    if (name == "broken.example.com") return dns::make_response(q, dns::kRcodeServFail);
    dns::Message r = dns::make_response(q, dns::kRcodeNoError);
    if (name == "www.example.com") {
      r.answers.push_back(alias(q.questions[0].name, "edge.cdn.example."));
      r.answers.push_back(q.questions[0].type == dns::kTypeA
                              ? a_record("edge.cdn.example.", "93.184.216.34")
                              : a_record("edge.cdn.example.", "2606:2800:220:1::1"));
    }
    return r;
  }

  // Every tag leads to the same responder, so only the tag can decide whether a lookup succeeds.
  // The function returns void because the fatal GoogleTest assertions need that.
  void add_transport(const std::string& tag) {
    auto registry = ctx_.ensure<dns::TransportRegistry>();
    auto detour = engine::DirectOutbound::create(ctx_, "", {}, nullptr);
    ASSERT_TRUE(detour);
    engine::SocketAddress server{*common::parse_ip("127.0.0.1"), responder_->port()};
    ASSERT_TRUE(registry->add(
        std::make_shared<dns::SocketTransport>(GetParam(), tag, server, std::move(*detour))));
  }

  std::string records(const std::string& host, std::uint16_t type) {
    auto r = runtime_.run(site_records(ctx_, host, type));
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const auto& t : texts(*r)) out += (out.empty() ? "" : " ") + t;
    return out;
  }

  engine::Runtime runtime_;
  // The context is built from the runtime, so the runtime must be declared first; it is then also
  // destroyed after the context.
  engine::Context ctx_{runtime_};
  std::shared_ptr<engine::test::DnsResponder> responder_;
};

// The steps build on each other: first no registry exists, then a registry without the wanted tag,
// then the tag itself.
TEST_P(SiteRecords, AsksOnlyTheTunnelsServer) {
  EXPECT_EQ(records("www.example.com", dns::kTypeA), "error: Sites DNS unavailable");
  // This transport could answer the query, so the error that follows proves there is no fallback
  // to another server.
  add_transport("dns-direct");
  EXPECT_EQ(records("www.example.com", dns::kTypeA), "error: Sites VPN DNS unavailable");
  add_transport("vpn-dns");
  EXPECT_EQ(records("www.example.com", dns::kTypeA), "93.184.216.34");
  EXPECT_EQ(records("www.example.com.", dns::kTypeAaaa), "2606:2800:220:1::1");
  EXPECT_EQ(records("gone.example.com", dns::kTypeA), "");
  EXPECT_EQ(records("broken.example.com", dns::kTypeA), "error: Sites resolver unavailable");
  // The A and the AAAA lookup make two queries. The earlier calls that failed for want of a
  // transport must not have reached the server.
  EXPECT_EQ(responder_->seen[GetParam() + " www.example.com."], 2);
}

// The value is both the socket transport's first argument and the prefix of the responder's
// counter key.
INSTANTIATE_TEST_SUITE_P(Transports, SiteRecords, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace ovrim::routing_core
