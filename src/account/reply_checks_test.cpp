// Error words, reply checks, token and user replies, and the Date header.

#include <gtest/gtest.h>

#include "account/api_errors.hpp"
#include "account/api_request.hpp"
#include "account/http_date.hpp"
#include "account/tokens.hpp"
#include "common/base64.hpp"
#include "common/error_codes.hpp"

namespace ovrim::account {
namespace {

// A text that does not parse is reported as a failure, but the test goes on with an empty value
// instead of reading an absent result.
common::json::Value parse_reply(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : common::json::Value();
}

// Words are compared exactly, with regard to case and without trimming: "busy" passes, "Busy" and
// "busy " do not. "unauthorized" is the one word here that is translated instead of passed
// through.
TEST(ApiErrors, MapsWordsExactly) {
  EXPECT_EQ(map_api_error("device_limit"), "device_limit");
  EXPECT_EQ(map_api_error("unsupportedRoutingPolicy"), "unsupportedRoutingPolicy");
  EXPECT_EQ(map_api_error("busy"), "busy");
  EXPECT_EQ(map_api_error("Busy"), "invalid_response");
  EXPECT_EQ(map_api_error("unauthorized"), "signInRequired");
  // Several of these look like ordinary error words, "cancelled" is even one the sign-in itself
  // reports, but a backend reply may not set them.
  for (auto word : {"access_required", "timeout", "cancelled", "invalid_promo", "already_redeemed",
                    "state_changed", "", "busy "}) {
    EXPECT_EQ(map_api_error(word), "invalid_response") << word;
  }
  EXPECT_EQ(common::canonical_error_code("api_unreachable"), "unknown");
}

// The second argument is the access state known so far, if there is one. An outage allows the
// fallback when the state is unknown or "active", and "paused" rules it out.
TEST(ApiErrors, ConnectFallbackNeedsAnOutageAndNoKnownLoss) {
  EXPECT_TRUE(classify_connect_error("unavailable", std::nullopt));
  EXPECT_TRUE(classify_connect_error("serviceUnavailable", "active"));
  EXPECT_FALSE(classify_connect_error("node_unavailable", "paused"));
  EXPECT_FALSE(classify_connect_error("forbidden", std::nullopt));
}

TEST(ApiErrors, SubjectChecks) {
  const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The id is accepted in braces and in upper case; formatting it gives the plain lower-case form.
  // The comparison is therefore between UUIDs and not between texts.
  auto reply = parse_reply(R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","subject":"42"})");
  auto uuid = check_response_subject(reply, 42, common::parse_uuid(id));
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(common::format_uuid(*uuid), id);
  // A valid id that is not the expected one is refused, although the subject is right.
  EXPECT_FALSE(check_response_subject(reply, 42, common::new_uuid_v4()).ok());
  // Even without an expected id the reply must have one that parses as a full UUID.
  for (auto text : {R"({"id":"x","subject":"42"})", R"({"id":"0f8fad5b","subject":"42"})",
                    R"({"subject":"42"})"}) {
    EXPECT_EQ(check_response_subject(parse_reply(text), 42, std::nullopt).code(),
              "invalid_response");
  }
  // The subject must be a JSON string that spells the account number exactly. A leading zero, a
  // plus sign or a bare number is refused although the value would be 42.
  for (auto subject : {R"("042")", R"(42)", R"("+42")", R"("43")"}) {
    auto text = std::string(R"({"id":")") + id + R"(","subject":)" + subject + "}";
    EXPECT_FALSE(check_response_subject(parse_reply(text), 42, std::nullopt).ok()) << subject;
  }
  EXPECT_TRUE(check_account_subject(parse_reply(R"({"subject":"7","access":"paused"})"), 7).ok());
  // The access state is required and must be a known word; a matching subject alone does not
  // suffice.
  EXPECT_FALSE(check_account_subject(parse_reply(R"({"subject":"7","access":"gone"})"), 7).ok());
  EXPECT_FALSE(check_account_subject(parse_reply(R"({"subject":"7"})"), 7).ok());
  EXPECT_EQ(api_action("/client/promo/redeem"), "postClientPromoRedeem");
  // A path that is not known gives "unknown", so the path itself does not end up in the action
  // name.
  EXPECT_EQ(api_action("/client/sites"), "unknown");
}

TEST(TokenReplies, ChecksEveryMember) {
  // The token type is compared without regard to case, unknown members are ignored, and an absent
  // id_token is read as empty.
  auto ok = read_tokens(parse_reply(
      R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"BeArEr","x":1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->access_token.view(), "a");
  EXPECT_EQ(ok->expires_in, 60u);
  EXPECT_TRUE(ok->id_token.empty());
  // The reply may also be an array of exactly four values in the order access token, refresh
  // token, lifetime, type. The short texts below use this form.
  EXPECT_TRUE(read_tokens(parse_reply(R"(["a","r",86400,"bearer"])")).ok());
  // 16384 characters is the longest token accepted; the last check of this test adds one more and
  // expects a refusal.
  const std::string big(16384, 't');
  EXPECT_TRUE(read_tokens(parse_reply(R"([")" + big + R"(","r",3600,"bearer"])")).ok());
  // The lifetime must be an integer from 60 to 86400, so 59 and 86401 fall just outside, and
  // 3600.0 is refused for its form although the value would fit.
  const char* refused[] = {
      R"(["a","r",59,"bearer"])",
      R"(["a","r",86401,"bearer"])",
      R"(["a","r",0,"bearer"])",
      R"(["a","r",3600.0,"bearer"])",
      R"(["a","r","3600","bearer"])",
      R"(["a","r",3600,"mac"])",
      R"(["a","r",3600,"bearer "])",
      R"(["","r",3600,"bearer"])",
      R"(["a","r",3600])",
      R"(["a","r",3600,"bearer",1])",
      R"({"access_token":"a","expires_in":3600,"token_type":"bearer"})",
      R"({"access_token":1,"refresh_token":"r","expires_in":3600,"token_type":"bearer"})",
      R"("a")",
  };
  for (auto text : refused) {
    EXPECT_EQ(read_tokens(parse_reply(text)).code(), "invalid_response") << text;
  }
  EXPECT_FALSE(read_tokens(parse_reply(R"([")" + big + R"(t","r",3600,"bearer"])")).ok());
}

TEST(TokenReplies, UserInformation) {
  auto user = read_user_info(parse_reply(R"({"id":42,"username":"demo","extra":[]})"));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->id, 42u);
  EXPECT_EQ(user->username.view(), "demo");
  // The limit on the user name lies between 511 characters, accepted here, and 512, refused at the
  // end of the test.
  EXPECT_TRUE(
      read_user_info(parse_reply(R"({"id":1,"username":")" + std::string(511, 'u') + "\"}")).ok());
  // The id has to be a positive JSON integer. A fraction, a number in quotes or a negative value
  // is refused and not converted.
  for (auto text :
       {R"({"id":0,"username":"d"})", R"({"id":-4,"username":"d"})", R"({"id":4.5,"username":"d"})",
        R"({"id":"4","username":"d"})", R"({"id":4,"username":""})", R"({"id":4})"}) {
    EXPECT_EQ(read_user_info(parse_reply(text)).code(), "invalid_response") << text;
  }
  EXPECT_FALSE(
      read_user_info(parse_reply(R"({"id":1,"username":")" + std::string(512, 'u') + "\"}")).ok());
}

// Builds header.claims.signature with an empty signature. The final dot is needed, because the
// token must have three parts.
std::string id_token_with(std::string_view claims) {
  // Views the characters as bytes without copying, so the text has to outlive the call.
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return common::base64url_encode_nopad(bytes(R"({"alg":"none"})")) + "." +
         common::base64url_encode_nopad(bytes(claims)) + ".";
}

TEST(TokenReplies, IdTokenNonce) {
  EXPECT_TRUE(check_id_token_nonce(id_token_with(R"({"nonce":"n1","sub":"4"})"), "n1").ok());
  EXPECT_FALSE(check_id_token_nonce(id_token_with(R"({"nonce":"n2"})"), "n1").ok());
  EXPECT_FALSE(check_id_token_nonce(id_token_with(R"({"sub":"4"})"), "n1").ok());
  // The first nonce would match, but claims with a duplicate key are refused as a whole, so it
  // does not matter which of the two a parser would pick.
  EXPECT_FALSE(check_id_token_nonce(id_token_with(R"({"nonce":"n1","nonce":"n2"})"), "n1").ok());
  EXPECT_FALSE(check_id_token_nonce("", "n1").ok());
  // Two parts only, then three parts whose middle one is not base64url.
  EXPECT_FALSE(check_id_token_nonce("a.b", "n1").ok());
  EXPECT_FALSE(check_id_token_nonce("a.!!!.c", "n1").ok());
}

TEST(HttpDate, ReadsServerDates) {
  struct Case {
    const char* text;
    // nullopt means refused. It has to differ from 0, which is the valid result for the first
    // second of 1970.
    std::optional<std::uint64_t> seconds;
  };
  // Zones are converted to UTC: 10:49:37 +0200 and 03:49:37 EST (five hours behind) are both
  // 08:49:37 GMT. Without seconds the result is 37 less, 784111740. The limit of 1970 applies
  // after the conversion, so 00:30 +0100 on 1 January 1970 is 1800 s too early. The day name may
  // be left out, but the zone may not.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"6 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 6 Nov 1994 08:49 +0000", 784111740},
      {"Sun, 06 Nov 1994 10:49:37 +0200", 784111777},
      {"Sun,\t06 nov 1994 03:49:37 EST", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 12:00:00 UT", 1709208000},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 00:30:00 +0100", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\x01", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\xC3\xA9", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 XYZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace ovrim::account
