/*
 * Checks the exact bytes of both written forms, for objects built through JsonObject and for
 * values parsed from text. The inputs hold their keys out of order, so a writer that kept the
 * stored order would fail.
 */
#include "diagnostics/json_forms.hpp"

#include <gtest/gtest.h>

namespace ovrim::diagnostics::json_forms_test {
namespace {

// A failed parse is recorded and gives null, so the test goes on without reading a missing value.
common::json::Value parsed(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(*value) : common::json::Value();
}

TEST(JsonFormsTest, KeysAreWrittenInByteOrderInBothForms) {
  JsonObject object;
  object.set_string("phase", "connected").set_string("appVersion", "0.4.5").set_bool("busy", false);
  const auto value = object.take();
  EXPECT_EQ(compact_json(value), R"({"appVersion":"0.4.5","busy":false,"phase":"connected"})");
  EXPECT_EQ(pretty_json(value),
            "{\n  \"appVersion\": \"0.4.5\",\n  \"busy\": false,\n  \"phase\": \"connected\"\n}");
}

// The input's escape for é must come out as the two raw bytes C3 A9, while the control character
// U+0001 must stay escaped.
TEST(JsonFormsTest, PrettyFormNestsWithTwoSpacesAndEndsWithoutNewline) {
  const auto value = parsed(R"({"z":[1,{"b":null,"a":-2}],"e":{},"d":[],"c":"\u00e9\u0001"})");
  EXPECT_EQ(pretty_json(value),
            "{\n"
            "  \"c\": \"\xC3\xA9\\u0001\",\n"
            "  \"d\": [],\n"
            "  \"e\": {},\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": -2,\n"
            "      \"b\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(compact_json(value),
            "{\"c\":\"\xC3\xA9\\u0001\",\"d\":[],\"e\":{},\"z\":[1,{\"a\":-2,\"b\":null}]}");
  EXPECT_EQ(pretty_json(parsed("{}")), "{}");
  EXPECT_EQ(pretty_json(parsed("[]")), "[]");
}

// As unsigned bytes the order is 41, 7A, C3; a signed comparison would put é first.
TEST(JsonFormsTest, NonAsciiKeysSortByTheirUtf8Bytes) {
  const auto value = parsed("{\"\xC3\xA9\":1,\"z\":2,\"A\":3}");
  EXPECT_EQ(compact_json(value), "{\"A\":3,\"z\":2,\"\xC3\xA9\":1}");
}

// The second set also changes the number from unsigned to negative.
TEST(JsonFormsTest, SettingAKeyAgainReplacesItsValue) {
  JsonObject object;
  object.set_unsigned("n", 1).set_signed("n", -4).set_null("m");
  EXPECT_EQ(compact_json(object.take()), R"({"m":null,"n":-4})");
}

}  // namespace
}  // namespace ovrim::diagnostics::json_forms_test
