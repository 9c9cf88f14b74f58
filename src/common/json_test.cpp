/*
 * Pins down the JSON reader and writer: which texts parse refuses and with which code, which type
 * and value an accepted text yields, and what text the writing functions produce. Round-trip tests
 * feed written text back to parse or compare it with the expected bytes. The last test mutates
 * seed documents and compares parse with nlohmann::json by way of to_nlohmann. The tests share no
 * state.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace ovrim::common::json {
namespace {

std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonParse, RefusesWhatAStrictReaderMust) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only white space", " \n"},
      {"second document", "{} {}"},
      {"trailing garbage", "[1]x"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"duplicate key", R"({"a":1,"a":1})"},
      {"duplicate key after unescaping", R"({"a":1,"\u0061":2})"},
      {"duplicate key in a nested object", R"({"x":{"k":1,"b":2,"k":3}})"},
      {"trailing comma in object", R"({"a":1,})"},
      {"trailing comma in array", "[1,]"},
      {"single quotes", "{'a':1}"},
      {"unquoted key", "{a:1}"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"bare fraction", ".5"},
      {"dangling exponent", "1e"},
      {"dangling fraction", "1."},
      {"NaN", "NaN"},
      {"comment", "[1]//x"},
      {"raw control character", "\"a\x01\""},
      {"raw tab in string", "\"a\tb\""},
      {"unknown escape", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"lone high surrogate", R"("\ud800")"},
      {"high surrogate then letter", R"("\ud800a")"},
      {"lone low surrogate", R"("\udc00")"},
      {"unterminated string", "\"abc"},
      {"truncated literal", "tru"},
      {"capitalised literal", "True"},
      {"overlong slash", "\"\xC0\xAF\""},
      {"overlong three-byte", "\"\xE0\x80\x80\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"lone continuation byte", "\"\x80\""},
      {"truncated sequence", "\"\xE2\x82\""},
      {"invalid lead byte", "\"\xFF\""},
      {"depth 128 arrays", nested(128, '[', ']')},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.code(), kInvalidJson) << c.name;
    }
  }
}

TEST(JsonParse, DepthLimitCountsArraysAndObjectsAlike) {
  EXPECT_TRUE(parse(nested(127, '[', ']')).ok());
  EXPECT_FALSE(parse(nested(128, '[', ']')).ok());

  std::string objects;
  for (int i = 0; i < 126; ++i) objects += R"({"k":)";
  objects += "[]";
  for (int i = 0; i < 126; ++i) objects += "}";
  EXPECT_TRUE(parse(objects).ok());  // 126 objects + 1 array = 127
  std::string deeper = R"({"k":)" + objects + "}";
  EXPECT_FALSE(parse(deeper).ok());
}

TEST(JsonParse, KeepsIntegersExactAndApart) {
  auto max = parse("18446744073709551615");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->type(), Type::Unsigned);
  EXPECT_EQ(max->as_unsigned(), std::numeric_limits<std::uint64_t>::max());

  // One past the largest 64-bit unsigned value is still accepted, but as a Float, so callers must
  // look at the type before they ask for an integer.
  auto beyond = parse("18446744073709551616");
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->type(), Type::Float);

  // 2^53 + 1 has no exact double; a detour through one would give 9007199254740992.
  auto above_2_53 = parse("9007199254740993");
  ASSERT_TRUE(above_2_53.ok());
  EXPECT_EQ(above_2_53->as_unsigned(), 9007199254740993ULL);

  auto min = parse("-9223372036854775808");
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->type(), Type::Negative);
  EXPECT_EQ(min->as_negative(), std::numeric_limits<std::int64_t>::min());

  struct Case {
    const char* text;
    Type type;
  };
  // The spelling decides the type, not the value alone: a fraction or exponent makes a Float even
  // of 5.0, and a minus sign makes a Negative even of -0. The last case is one below the 64-bit
  // minimum and so becomes a Float.
  const Case cases[] = {{"0", Type::Unsigned},   {"-0", Type::Negative},
                        {"-1", Type::Negative},  {"5.0", Type::Float},
                        {"1e0", Type::Float},    {"1E+2", Type::Float},
                        {"\"5\"", Type::String}, {"-9223372036854775809", Type::Float}};
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
}

// Plain -0 parses as Negative, so the written text has to keep a fraction or exponent:
// format_float gives -0.0, which reads back as a Float. Writing the value a second time must give
// the same text.
TEST(JsonWrite, ANegativeZeroWritesToTextThatReadsBackTheSame) {
  for (const char* text : {"-0e0", "-0.0", "-0.0e5", "[-0E-3]"}) {
    auto first = parse(text);
    ASSERT_TRUE(first.ok()) << text;
    std::string written;
    StringWriter w(written);
    write_value(w, *first);
    auto again = parse(written);
    ASSERT_TRUE(again.ok()) << written;
    const Value& v = again->type() == Type::Array ? again->as_array()[0] : *again;
    ASSERT_EQ(v.type(), Type::Float) << text << " written as " << written;
    // -0.0 == 0.0 is true, so a comparison by value would miss a lost sign.
    EXPECT_TRUE(std::signbit(v.as_float())) << text << " written as " << written;
    std::string rewritten;
    StringWriter w2(rewritten);
    write_value(w2, *again);
    EXPECT_EQ(rewritten, written) << text;
  }
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(0.0), "0");
}

TEST(JsonParse, DecodesEscapesAndKeepsMembersInOrder) {
  auto r = parse(" \t\r\n{\"z\":\"\\u00e9\\ud83d\\ude00\\/\\n\",\"a\":[true,false,null]} \r\n");
  ASSERT_TRUE(r.ok());
  const auto& members = r->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_view(), "z");
  EXPECT_EQ(members[0].value.as_string(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ(members[1].key_view(), "a");
  ASSERT_NE(r->find("a"), nullptr);
  EXPECT_EQ(r->find("a")->as_array().size(), 3u);
  EXPECT_EQ(r->find("missing"), nullptr);
}

TEST(JsonParse, FindsDuplicatesInLargeObjects) {
  std::string text = "{";
  // Each key leaves a comma behind, so either ending completes an object of 41 members. The second
  // k17 comes 23 members after the first, where a check of neighbours alone would miss it.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string unique = text + "\"last\":0}";
  std::string duplicate = text + "\"k17\":0}";
  EXPECT_TRUE(parse(unique).ok());
  EXPECT_FALSE(parse(duplicate).ok());
}

TEST(JsonParse, KeepsEveryRepeatedMemberWhenAsked) {
  auto r = parse(R"({"a":1,"x":{"k":1,"k":2},"a":3})", kMaxDepth, DuplicateKeys::kKeep);
  ASSERT_TRUE(r.ok());
  const auto& members = r->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].value.as_unsigned(), 1u);
  EXPECT_EQ(members[2].value.as_unsigned(), 3u);
  EXPECT_EQ(members[1].value.as_object().size(), 2u);
}

TEST(JsonWrite, EscapesExactlyTheControlsQuoteAndBackslash) {
  std::string out;
  append_string(out, std::string_view("a\"b\\c\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\"");
}

TEST(JsonWrite, WritesCompactlyWithSeparators) {
  std::string out;
  StringWriter w(out);
  w.begin_object()
      .key("a")
      .unsigned_integer(18446744073709551615ULL)
      .key("b")
      .begin_array()
      .signed_integer(-5)
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .key("c")
      .string("x")
      .end_object();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[-5,true,null,{}],"c":"x"})");
}

TEST(JsonWrite, RoundTripsParsedDocuments) {
  const std::string text =
      R"({"k":[1,-2,0.5,"s\u0001",{"n":null,"t":true}],"e":{},"l":[],"u":"\u00e9"})";
  auto r = parse(text);
  ASSERT_TRUE(r.ok());
  std::string out;
  StringWriter w(out);
  write_value(w, *r);
  EXPECT_EQ(out,
            "{\"k\":[1,-2,0.5,\"s\\u0001\",{\"n\":null,\"t\":true}],\"e\":{},\"l\":[],"
            "\"u\":\"\xC3\xA9\"}");
}

// An independent reader cross-checks ours on mutated documents: whatever we accept it accepts
// with the same content, and whatever it accepts we accept unless it breaks one of our stricter
// rules (duplicate keys, which it resolves silently).
nlohmann::json to_nlohmann(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return nullptr;
    case Type::Boolean:
      return v.as_bool();
    case Type::Unsigned:
      return v.as_unsigned();
    case Type::Negative:
      return v.as_negative();
    case Type::Float:
      return v.as_float();
    case Type::String:
      return std::string(v.as_string());
    case Type::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : v.as_array()) a.push_back(to_nlohmann(item));
      return a;
    }
    case Type::Object: {
      auto o = nlohmann::json::object();
      // Assignment by key would let a later duplicate win, but parse has refused duplicates before
      // a Value from the mutation test gets here.
      for (const auto& m : v.as_object()) o[std::string(m.key_view())] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

TEST(JsonParse, AgreesWithAnIndependentReaderOnMutatedInput) {
  const std::string seeds[] = {
      R"({"operation":"start","profile":{"a":[1,2,3],"b":"x\u00e9"},"n":-12,"f":1.5e3})",
      R"([true,false,null,"\ud83d\ude00",{"k":{"k":{"k":[]}}}])",
      "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  // Bytes above 0x7F go in one at a time, so edits break UTF-8 sequences as well as syntax. 0xEF
  // is absent, so no byte order mark can arise, which nlohmann would skip and parse refuses.
  const char alphabet[] = "{}[]\",:\\u0123456789eE+-.tfnrl aA\xC3\xA9\x80\xFF\t\n";
  // A fixed seed gives the same documents in each run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t pos = rng() % doc.size();
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          doc[pos] = c;
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        default:
          doc.erase(pos, 1);
      }
    }
    auto ours = parse(doc);
    nlohmann::json theirs = nlohmann::json::parse(doc, nullptr, false);
    if (ours.ok()) {
      ++accepted;
      ASSERT_FALSE(theirs.is_discarded()) << doc;
      // nlohmann compares numbers across its integer and float types by value, so this checks
      // content, not whether both readers chose the same number type.
      EXPECT_EQ(to_nlohmann(*ours), theirs) << doc;
    } else if (!theirs.is_discarded()) {
      // Ties the test to the parser's detail text: a new wording there must be carried over here.
      EXPECT_EQ(ours.error().detail, "duplicate key") << doc;
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ovrim::common::json
