/*
 * Checks the DNS message reader and writer against messages given as hex, and the conversion of
 * names between text and wire. The samples are parsed and their fields compared, then built again
 * to see whether the bytes or at least the content survive. Damaged messages are mostly made by
 * changing a byte or the size of a good sample, so each one breaks a single rule of parse. The
 * last test covers name_to_wire, wire_to_name and canonical_name without any message around them.
 */
#include "engine/dns/message.hpp"

#include <gtest/gtest.h>

#include "engine/core/test_samples.hpp"

namespace ovrim::engine::dns {
namespace {

using test::from_hex;

// Real messages: queries sent by dig 9.18 and the answers of a dnsmasq 2.89 resolver.
constexpr std::string_view kQueryA = "420501000001000000000000076578616d706c6504746573740000010001";
constexpr std::string_view kAnswerA =
    "420585800001000100000000076578616d706c6504746573740000010001c00c000100010000012c0004c000020a";
constexpr std::string_view kQueryEdns =
    "120d01200001000000000001076578616d706c650474657374000001000100002904d000000000000c000a0008"
    "3c441efc93cb7fee";
constexpr std::string_view kAnswerEdns =
    "120d85800001000100000001076578616d706c6504746573740000010001c00c000100010000012c0004c00002"
    "0a00002904d0000000000000";
constexpr std::string_view kQueryCname =
    "fdfd0100000100000000000003777777076578616d706c6504746573740000010001";
constexpr std::string_view kAnswerCname =
    "fdfd8580000100020000000003777777076578616d706c6504746573740000010001c00c000500010000012c000e"
    "076578616d706c65047465737400c02e000100010000012c0004c000020a";
constexpr std::string_view kAnswerNxDomain =
    "c35181830001000000000000076e6f746865726504746573740000010001";
constexpr std::string_view kAnswerAaaa =
    "0d8385800001000100000000027636076578616d706c65047465737400001c0001c00c001c00010000012c0010"
    "20010db8000000000000000000000005";
constexpr std::string_view kAnswerMx =
    "537585800001000100000000076578616d706c65047465737400000f0001c00c000f00010000012c0015000a04"
    "6d61696c076578616d706c65047465737400";

// ASSERT is used where a later line dereferences the result or indexes a list, so a failed parse
// stops the test there.
TEST(DnsMessage, ReadsCapturedAnswers) {
  auto a = parse(from_hex(kAnswerA));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->id, 0x4205);
  EXPECT_TRUE(a->response && a->authoritative && a->recursion_desired && a->recursion_available);
  ASSERT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(a->questions[0].name, "example.test.");
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].ttl, 300u);
  EXPECT_EQ(common::format_ip(*a->answers[0].address()), "192.0.2.10");

  auto cname = parse(from_hex(kAnswerCname));
  ASSERT_TRUE(cname) << cname.error().text();
  ASSERT_EQ(cname->answers.size(), 2u);
  EXPECT_EQ(cname->answers[0].name, "www.example.test.");
  // The target is an optional; an empty one compares unequal to the text and fails the test.
  EXPECT_EQ(cname->answers[0].target(), "example.test.");
  // The second owner name lies in the data of the first answer, so this works only if the reader
  // keeps the whole message in view.
  EXPECT_EQ(cname->answers[1].name, "example.test.") << "owner given by a pointer into data";

  auto nx = parse(from_hex(kAnswerNxDomain));
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->rcode, kRcodeNxDomain);
  EXPECT_TRUE(nx->answers.empty());

  auto aaaa = parse(from_hex(kAnswerAaaa));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(common::format_ip(*aaaa->answers[0].address()), "2001:db8::5");

  auto edns = parse(from_hex(kAnswerEdns));
  ASSERT_TRUE(edns);
  ASSERT_EQ(edns->additional.size(), 1u);
  EXPECT_EQ(edns->additional[0].type, kTypeOpt);
  // An OPT record uses the class field for a UDP payload size, so parse has to keep klass as a
  // plain number and not insist on kClassIn.
  EXPECT_EQ(edns->additional[0].klass, 1232);
  auto edns_query = parse(from_hex(kQueryEdns));
  ASSERT_TRUE(edns_query);
  EXPECT_TRUE(edns_query->authentic_data);
  // Two bytes of option code, two of option length and eight of content make 12.
  EXPECT_EQ(edns_query->additional[0].data.size(), 12u) << "the cookie option";
}

TEST(DnsMessage, WritesTheSameBytesAgain) {
  // Messages whose server compressed exactly where this writer does come out byte for byte.
  for (auto hex :
       {kQueryA, kAnswerA, kQueryEdns, kAnswerEdns, kQueryCname, kAnswerNxDomain, kAnswerAaaa}) {
    const auto wire = from_hex(hex);
    auto m = parse(wire);
    ASSERT_TRUE(m) << hex;
    auto again = build(*m);
    ASSERT_TRUE(again);
    // Equality also shows that flags_of puts back each flag that read_flags took from these
    // samples.
    EXPECT_EQ(*again, wire) << hex;
  }
  // The others were compressed less; they read back to the same message.
  for (auto hex : {kAnswerCname, kAnswerMx}) {
    auto m = parse(from_hex(hex));
    ASSERT_TRUE(m);
    auto again = build(*m);
    ASSERT_TRUE(again);
    // In the CNAME sample the 14 bytes of the target name become a 2-byte pointer to the same name
    // inside the question, so the result must be shorter.
    EXPECT_LT(again->size(), from_hex(hex).size());
    auto reread = parse(*again);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->answers.size(), m->answers.size());
    // Data is compared after parsing, where names are expanded, so different compression does not
    // matter.
    EXPECT_EQ(reread->answers.back().data, m->answers.back().data);
  }
}

TEST(DnsMessage, BuildsAQueryLikeTheStandardResolver) {
  Message q = make_query("example.test", kTypeA);
  // make_query picks a random id, which has to be replaced before the bytes can be compared with
  // the sample.
  q.id = 0x4205;
  auto wire = build(q);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, from_hex(kQueryA));
  auto response = make_response(*parse(*wire), kRcodeNxDomain);
  EXPECT_EQ(response.id, 0x4205);
  EXPECT_TRUE(response.response && response.recursion_desired);
  // The final dot was added by make_query and survives the way through build, parse and
  // make_response.
  EXPECT_EQ(response.questions[0].name, "example.test.");
}

TEST(DnsMessage, RefusesDamagedMessages) {
  auto cut = from_hex(kAnswerA);
  // The declared data length of the answer now runs one byte past the end of the message.
  cut.resize(cut.size() - 1);
  auto trailing = from_hex(kAnswerA);
  trailing.push_back(0);
  auto forward = from_hex(kAnswerA);
  // The pointer starts at byte 30: 12 of header, 14 of name, 4 of type and class. 0x1e is 30, so
  // the target equals its own position and the test `target >= p` refuses it.
  forward[31] = 0x1e;  // the answer's owner pointer now points at itself
  // The question name at byte 12 is a pointer to byte 12.
  auto loop = from_hex("0001010000010000000000000000c00c00010001");
  auto extra_question = from_hex(kQueryA);
  // Byte 5 is the low half of the question count; the message now claims two questions and holds
  // one.
  extra_question[5] = 2;
  // A length byte of 0x40 has only the second-highest bit set, so it is neither a label nor a
  // pointer. The 128 digits make the 64 bytes it would announce.
  auto long_label = from_hex("000101000001000000000000" + std::string("40") +
                             std::string(128, '6') + "0000010001");
  for (const auto& wire : {cut, trailing, forward, loop, extra_question, long_label,
                           std::vector<std::uint8_t>{0, 1, 2}}) {
    EXPECT_FALSE(parse(wire));
  }
}

TEST(DnsName, TextAndWireForms) {
  // Pairs of input text and the text expected back. The second column has the final dot even where
  // the input lacks it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.test.", "example.test."},
      {"example.test", "example.test."},
      {".", "."},
      {"a\\.b.test.", "a\\.b.test."},
      {"x\\032y.test.", "x\\032y.test."},
      {"tab\\009.test", "tab\\009.test."},
  };
  for (const auto& [text, back] : cases) {
    auto wire = name_to_wire(text);
    ASSERT_TRUE(wire) << text;
    EXPECT_EQ(wire_to_name(*wire), back);
  }
  EXPECT_FALSE(name_to_wire("a..b"));
  EXPECT_FALSE(name_to_wire(std::string(64, 'a') + ".test"));
  // 255 letters without a dot form one label, so the limit of 63 is what refuses them.
  EXPECT_FALSE(name_to_wire(std::string(4 * 63 + 3, 'a')));
  // An escape that starts with a digit needs three of them.
  EXPECT_FALSE(name_to_wire("bad\\25"));
  EXPECT_EQ(canonical_name("Plorn-AbC.Invalid."), "plorn-abc.invalid");
}

}  // namespace
}  // namespace ovrim::engine::dns
