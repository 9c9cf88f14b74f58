/*
 * Checks the exchange on two levels. The encoders and readers are called directly with literal
 * input, and outside Windows collector_exchange also talks to a FakeCollector over real
 * connections. A typical exchange test scripts the reply for one path, calls run(), and compares
 * the result with the requests the fake has recorded. The fixture's clock stands at kNow, so
 * verdicts on expiry do not depend on the day of the run, and changes to focus, shutdown or
 * generation are made under the shared mutex.
 */
#include "analytics/collector_transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "analytics/requests.hpp"
#include "analytics/test_support.hpp"
#include "platform/http/http_message.hpp"

#ifndef _WIN32
#include "analytics/fake_collector.hpp"
#include "platform/http/test_support/test_pki.hpp"
#endif

namespace ovrim::analytics {
namespace {

namespace http = platform::http;
using testing::kNow;
using testing::sample_event;

// Keeps the headers in the order given, which the case with two headers of the same name depends
// on.
http::ResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  http::ResponseHead head;
  head.status = 200;
  for (auto& [n, v] : headers) head.headers.push_back({n, v});
  return head;
}

// The long values lie on either side of the signed 64-bit limit: the one ending in 807 still fits
// and is clamped to 300 s, the one ending in 808 does not fit and gives 0. Its negative twin does
// fit, but a negative delay is 0 as well. Blanks around the digits are not trimmed, and the last
// row ends in a control byte.
TEST(CollectorTransport, RetryAfterReadsOnlyPlainSignedIntegers) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"120", 120000},
      {"900", 300000},
      {"300", 300000},
      {"-5", 0},
      {"+7", 7000},
      {"0", 0},
      {" 5", 0},
      {"5 ", 0},
      {"", 0},
      {"+", 0},
      {"1.5", 0},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 0},
      {"9223372036854775807", 300000},
      {"9223372036854775808", 0},
      {"-9223372036854775808", 0},
      {"5\x7f", 0},
  };
  for (const auto& [value, ms] : cases) {
    EXPECT_EQ(retry_after_ms(head_with({{"Retry-After", value}})), ms) << value;
  }
  EXPECT_EQ(retry_after_ms(head_with({})), 0u);
  // The first header of that name counts, whatever the case of its name.
  EXPECT_EQ(retry_after_ms(head_with({{"RETRY-AFTER", "3"}, {"retry-after", "9"}})), 3000u);
}

TEST(CollectorTransport, BaseUrlAndFormEncodedKey) {
  EXPECT_EQ(collector_base_url("https://c.example/"), "https://c.example");
  EXPECT_EQ(collector_base_url("https://c.example///"), "https://c.example");
  // The last two bytes are a single UTF-8 letter, encoded byte by byte. "~" is escaped as well,
  // although general URL rules leave it alone, and "%" becomes "%25", so text that is already
  // encoded would be encoded a second time.
  EXPECT_EQ(form_encode("aZ09*-._ ~+&=/%\xC3\xBC"), "aZ09*-._+%7E%2B%26%3D%2F%25%C3%BC");
}

TEST(CollectorTransport, AcknowledgementNeedsEveryReceiptFieldWithItsType) {
  // The extra keys "x" and "y" are ignored, both beside the list and inside a receipt.
  auto ok = read_acknowledgement(
      R"({"x":1,"receipts":[{"event_id":"a","status":"weird","retryable":true,"y":[]}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], (Receipt{"a", "weird", true}));  // an unknown status is returned as read
  // Each text breaks one rule: no list, a list of the wrong type, a missing field, a field of the
  // wrong type, a repeated key at either level, or an array as the outermost value.
  // read_acknowledgement has no check of its own for repeated keys, so their refusal comes from
  // the JSON layer.
  for (
      std::string_view bad : {
          R"({})",
          R"({"receipts":{}})",
          R"({"receipts":[{"event_id":"a","status":"accepted"}]})",
          R"({"receipts":[{"event_id":"a","status":"accepted","retryable":"false"}]})",
          R"({"receipts":[{"event_id":1,"status":"accepted","retryable":false}]})",
          R"({"receipts":[],"receipts":[]})",
          R"({"receipts":[{"event_id":"a","event_id":"b","status":"accepted","retryable":false}]})",
          R"([])",
      }) {
    EXPECT_FALSE(read_acknowledgement(bad)) << bad;
  }
}

#ifndef _WIN32

using nlohmann::json;

// The key mixes a space, characters with a meaning in URLs and a non-ASCII letter, so its form in
// the query and its form in the JSON body have to differ.
AnalyticsConfig config_for(const std::string& url) {
  AnalyticsConfig c = testing::allowed_config({});
  c.collector_url = url;
  c.producer_key = "producer key/+&=\xC3\xBC";
  return c;
}

http::HttpClient client_for(const AnalyticsConfig& config) {
  auto client = analytics_http_client(config);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(client) << client.code();
  return std::move(client).value();
}

class CollectorExchangeTest : public ::testing::Test {
 protected:
  // Passes generation 0, which matches an untouched shared_; a test that stores another number
  // there makes the exchange stale. The URL is taken from config_ on each call, so a test may
  // change it after client_ has been built.
  ExchangeResult run(bool fetch_policy, const std::vector<CapturedEvent>& batch) {
    return collector_exchange(config_, client_, &batch, fetch_policy, shared_, 0, *clock_);
  }
  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  // The order of these members matters: config_ needs the fake's address, and client_ is created
  // from config_.
  testing::FakeCollector fake_;
  AnalyticsConfig config_ = config_for(fake_.origin());
  http::HttpClient client_ = client_for(config_);
  ClientShared shared_;
  std::shared_ptr<common::ManualClock> clock_ = testing::manual_clock_at(kNow);
  std::vector<CapturedEvent> batch_ = {
      sample_event(event_names::screen_viewed, "6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00")};
};

TEST_F(CollectorExchangeTest, RequestsCarryExactBytes) {
  config_.collector_url = fake_.origin() + "//";  // several trailing slashes collapse
  CapturedEvent second = batch_[0];
  second.event_id = "00000000-0000-4000-8000-0000000000aa";
  second.set(Field::event_name, event_names::action_completed);
  // Both fields are set as numbers and appear as names in the body: 4 as "vpn.connection.connect"
  // and 0 as "succeeded" in the expected text below.
  second.set(Field::action_id, 4);
  second.set(Field::outcome, 0);
  second.duration_ms = 1500;
  second.operation_id = "00000000-0000-4000-8000-0000000000bb";
  batch_.push_back(second);

  // Nothing is scripted here, so the fake's own replies apply: an enabling policy and one receipt
  // for each event posted.
  const ExchangeResult result = run(true, batch_);
  EXPECT_EQ(result.policy, PolicyState::kEnabled);
  ASSERT_TRUE(result.receipts);
  EXPECT_EQ(result.receipts->size(), 2u);

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/config");
  EXPECT_EQ(requests[0].query, "producer_key=producer+key%2F%2B%26%3D%C3%BC");
  EXPECT_EQ(requests[0].body, "");
  // A list of what is permitted, so any further header on the GET, for example one naming the
  // client program, fails the test.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_TRUE(http::iequals(name, "Host") || http::iequals(name, "Accept"))
        << "header of the GET: " << name << ": " << value;
  }

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/events/batch");
  EXPECT_EQ(requests[1].query, "");
  // Starts false, so a missing content type fails just as a wrong one does.
  bool json_type = false;
  for (const auto& [name, value] : requests[1].headers) {
    if (http::iequals(name, "content-type")) json_type = value == "application/json";
  }
  EXPECT_TRUE(json_type);
  // The expected text is cut where the two events differ. The id, name and time sort between
  // "environment" and "platform", so the runs before and after them can be shared. The second
  // event cannot use this first run, because its "duration_ms" falls between "component" and
  // "environment".
  const std::string common_keys =
      R"("app_build":"0.4.5","app_version":"0.4.5","component":"desktop",)"
      R"("environment":"production",)";
  const std::string tail_keys =
      R"("platform":"windows","project":"vpn","release_channel":"stable","schema_version":1,)"
      R"("sdk_version":"0.1.0","session_id":"00000000-0000-4000-8000-000000000002",)"
      R"("subject_id":"00000000-0000-4000-8000-000000000001"})";
  // The second event, keys in byte order with its optional members in place.
  const std::string second_text =
      std::string(R"({"action_id":"vpn.connection.connect",)") +
      R"("app_build":"0.4.5","app_version":"0.4.5","component":"desktop",)"
      R"("duration_ms":1500,"environment":"production",)"
      R"("event_id":"00000000-0000-4000-8000-0000000000aa","event_name":"action_completed",)"
      R"("occurred_at":"2025-12-06T05:46:40.000Z",)"
      R"("operation_id":"00000000-0000-4000-8000-0000000000bb","outcome":"succeeded",)" +
      tail_keys;
  const std::string first_text =
      std::string("{") + common_keys +
      R"("event_id":"6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00","event_name":"screen_viewed",)"
      R"("occurred_at":"2025-12-06T05:46:40.000Z",)" +
      tail_keys;
  // Events stand in batch order; only the keys within an object are sorted. The two bytes of the
  // letter are in an ordinary literal, since a raw string would keep the backslashes as text.
  EXPECT_EQ(requests[1].body, std::string(R"({"events":[)") + first_text + "," + second_text +
                                  R"(],"producer_key":"producer key/+&=)" + "\xC3\xBC" + R"("})");
}

// A 200 policy reply with this body.
json policy(const std::string& body) { return {{"status", 200}, {"body", body}}; }

TEST_F(CollectorExchangeTest, PolicyVerdictDecidesWhetherThePostFollows) {
  // kNow is 2025-12-06T05:46:40.000Z.
  struct Case {
    const char* name;
    json reply;
    PolicyState verdict;
    // Also tells whether receipts are expected, as a post that goes out here is acknowledged by
    // the fake. Rows with kNotFetched are posted too: only a definite kDisabled holds the batch
    // back.
    bool posted;
  };
  // The offsets are worked out against now. 08:46:40.000+03:00 is 05:46:40.000Z, equal to now and
  // so expired, and one millisecond more is enough to enable. 00:47:40-05:00 is 05:47:40Z, a
  // minute ahead, while 00:46:39.999-05:00 is a millisecond behind. The "extra keys" row also
  // shows that a blank in place of the "T" and a small "z" are read.
  const std::vector<Case> cases = {
      {"403", {{"status", 403}}, PolicyState::kDisabled, false},
      {"enabled false", policy(R"({"enabled":false,"expires_at":"2099-01-01T00:00:00Z"})"),
       PolicyState::kDisabled, false},
      {"expired", policy(R"({"enabled":true,"expires_at":"2025-12-06T05:46:39.999Z"})"),
       PolicyState::kDisabled, false},
      {"expiry equal to now", policy(R"({"enabled":true,"expires_at":"2025-12-06T05:46:40Z"})"),
       PolicyState::kDisabled, false},
      {"a minute ahead", policy(R"({"enabled":true,"expires_at":"2025-12-06T05:47:40Z"})"),
       PolicyState::kEnabled, true},
      {"east offset, equal to now",
       policy(R"({"enabled":true,"expires_at":"2025-12-06T08:46:40.000+03:00"})"),
       PolicyState::kDisabled, false},
      {"east offset, ahead",
       policy(R"({"enabled":true,"expires_at":"2025-12-06T08:46:40.001+03:00"})"),
       PolicyState::kEnabled, true},
      {"west offset, ahead", policy(R"({"enabled":true,"expires_at":"2025-12-06T00:47:40-05:00"})"),
       PolicyState::kEnabled, true},
      {"west offset, behind",
       policy(R"({"enabled":true,"expires_at":"2025-12-06t00:46:39.999-05:00"})"),
       PolicyState::kDisabled, false},
      {"unreadable expiry", policy(R"({"enabled":true,"expires_at":"tomorrow"})"),
       PolicyState::kDisabled, false},
      {"extra keys",
       policy(R"({"rate":5,"enabled":true,"expires_at":"2099-01-01 00:00:00z","x":{}})"),
       PolicyState::kEnabled, true},
      {"enabled as a string", policy(R"({"enabled":"true","expires_at":"2099-01-01T00:00:00Z"})"),
       PolicyState::kNotFetched, true},
      {"no expiry", policy(R"({"enabled":true})"), PolicyState::kNotFetched, true},
      {"repeated key",
       policy(R"({"enabled":true,"enabled":true,"expires_at":"2099-01-01T00:00:00Z"})"),
       PolicyState::kNotFetched, true},
      {"not json", policy("enabled"), PolicyState::kNotFetched, true},
      {"500", {{"status", 500}, {"body", "{}"}}, PolicyState::kNotFetched, true},
      {"302",
       {{"status", 302}, {"headers", {{"Location", "/v1/config"}}}},
       PolicyState::kNotFetched,
       true},
      {"connection dropped", {{"close", true}}, PolicyState::kNotFetched, true},
      {"body of 65537 bytes",
       {{"status", 200}, {"repeat", {{"text", " "}, {"count", 65537}}}},
       PolicyState::kNotFetched,
       true},
      {"declared length 65537",
       {{"status", 200}, {"body", "{}"}, {"declared_length", 65537}},
       PolicyState::kNotFetched,
       true},
  };
  for (const auto& c : cases) {
    // Clears the requests of the previous row, so that posts() counts for this row alone.
    fake_.reset();
    // json::array makes a list of one reply; with bare braces the JSON library could take the same
    // text for an object or a plain copy.
    fake_.script("/v1/config", json::array({c.reply}));
    const ExchangeResult result = run(true, batch_);
    EXPECT_EQ(result.policy, c.verdict) << c.name;
    EXPECT_EQ(posts(), c.posted ? 1u : 0u) << c.name;
    EXPECT_EQ(result.receipts.has_value(), c.posted) << c.name;
    EXPECT_EQ(result.retry_after_ms, 0u) << c.name;
  }
}

TEST_F(CollectorExchangeTest, PolicyBodyOfExactly65536BytesIsRead) {
  std::string body = R"({"enabled":true,"expires_at":"2099-01-01T00:00:00Z"})";
  // White space after the value is valid JSON, so the padding brings the body to the cap without
  // changing its meaning. One byte more would leave the policy at kNotFetched.
  body.append(65536 - body.size(), ' ');
  fake_.script("/v1/config", json::array({policy(body)}));
  EXPECT_EQ(run(true, batch_).policy, PolicyState::kEnabled);
}

TEST_F(CollectorExchangeTest, NoFetchWhenNotAskedAndNothingWhenStale) {
  EXPECT_EQ(run(false, batch_).policy, PolicyState::kNotFetched);
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");

  fake_.reset();
  // Each round breaks a single condition: generation 1 against the 0 that run() passes, then
  // shutdown, then lost focus. All three fields are written every time, which undoes the break of
  // the round before.
  for (int which = 0; which < 3; ++which) {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.generation = which == 0 ? 1 : 0;
      shared_.shutdown = which == 1;
      shared_.active = which != 2;
    }
    const ExchangeResult result = run(true, batch_);
    EXPECT_FALSE(result.receipts);
    EXPECT_EQ(result.policy, PolicyState::kNotFetched);
  }
  // Not even the GET went out, because the first check comes before both requests.
  EXPECT_TRUE(fake_.requests().empty());
}

// The reply of the POST: receipts padded with white space to exactly `size` bytes.
json padded_receipts(std::size_t size) {
  std::string body =
      R"({"receipts":[{"event_id":"6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00","status":"accepted",)"
      R"("retryable":false}]})";
  // `size` must not be below the length of the text, or the unsigned subtraction would wrap to a
  // huge count. The smallest value used here is 200, which is longer than the text.
  body.append(size - body.size(), ' ');
  return {{"status", 200}, {"body", body}};
}

TEST_F(CollectorExchangeTest, ReplyStatusBodyCapsAndRetryAfter) {
  struct Case {
    const char* name;
    json reply;
    bool receipts;
    std::uint64_t retry_after;
  };
  json with_hint = padded_receipts(200);
  with_hint["headers"] = {{"Retry-After", "120"}};
  // One byte over the cap, so the receipts are lost, but the delay of 9 s survives because the
  // head is stored before the body is read.
  json over_with_hint = padded_receipts(65537);
  over_with_hint["headers"] = {{"retry-after", "9"}};
  // The rows vary the two results independently: a hint can come with receipts, with a failing
  // status or with an oversized body. A 403 has no special meaning here, unlike in reply to the
  // policy request. A 307 keeps the method, so following it would show up as a second POST.
  const std::vector<Case> cases = {
      {"65536 bytes", padded_receipts(65536), true, 0},
      {"65537 bytes", padded_receipts(65537), false, 0},
      {"65537 bytes with a hint", over_with_hint, false, 9000},
      {"declared 65537", {{"status", 200}, {"body", "{}"}, {"declared_length", 65537}}, false, 0},
      {"2xx with a hint", with_hint, true, 120000},
      {"503 with a hint", {{"status", 503}, {"headers", {{"Retry-After", "900"}}}}, false, 300000},
      {"403 is an ordinary failure", {{"status", 403}}, false, 0},
      {"redirect", {{"status", 307}, {"headers", {{"Location", "/v1/events/batch"}}}}, false, 0},
      {"unusable json", {{"status", 200}, {"body", R"({"receipts":[{}]})"}}, false, 0},
      {"connection dropped", {{"close", true}}, false, 0},
  };
  for (const auto& c : cases) {
    fake_.reset();
    fake_.script("/v1/events/batch", json::array({c.reply}));
    const ExchangeResult result = run(false, batch_);
    EXPECT_EQ(result.receipts.has_value(), c.receipts) << c.name;
    EXPECT_EQ(result.retry_after_ms, c.retry_after) << c.name;
    EXPECT_EQ(result.policy, PolicyState::kNotFetched) << c.name;
    EXPECT_EQ(posts(), 1u) << c.name << ": a redirect is never followed";
  }
}

TEST_F(CollectorExchangeTest, FocusLostAfterThePolicyFetchSkipsThePost) {
  // The stall of 1.5 s is well under the 5 s limit on waiting, so the fetch itself succeeds, and
  // it leaves the other thread time to act before the reply arrives.
  fake_.script(
      "/v1/config",
      json::array({{{"status", 200},
                    {"stall_ms", 1500},
                    {"body", R"({"enabled":true,"expires_at":"2099-01-01T00:00:00Z"})"}}}));
  std::thread blur([&] {
    // The GET is recorded before the fake stalls; the focus goes while it waits.
    for (int i = 0; i < 500 && fake_.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exchange reads the flag on the main thread under this same mutex, so its check before
    // the post sees the change.
    std::lock_guard lock(shared_.mutex);
    shared_.active = false;
  });
  const ExchangeResult result = run(true, batch_);
  blur.join();
  // The verdict was read before the focus check, so it is returned although nothing was posted.
  EXPECT_EQ(result.policy, PolicyState::kEnabled);
  EXPECT_FALSE(result.receipts);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(CollectorExchangeTest, StalledPolicyFetchTimesOutAfterFiveSecondsAndThePostFollows) {
  EXPECT_EQ(client_.options().limits.connect, std::chrono::milliseconds(5000));
  EXPECT_EQ(client_.options().limits.idle, std::chrono::milliseconds(5000));
  EXPECT_FALSE(client_.options().follow_redirects);
  // A stall of 9 s outlasts the 5 s limit on waiting for the reply, so this body is never read.
  fake_.script("/v1/config", json::array({{{"status", 200}, {"stall_ms", 9000}, {"body", "{}"}}}));
  // Measured on the real steady clock, since the fixture's manual clock moves only when a test
  // sets it.
  const auto started = std::chrono::steady_clock::now();
  const ExchangeResult result = run(true, batch_);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.policy, PolicyState::kNotFetched);
  EXPECT_TRUE(result.receipts);
  EXPECT_EQ(posts(), 1u);
  // The lower bound leaves a second of slack under the 5 s limit. Staying below 9 s shows that the
  // fetch gave up instead of waiting for the stalled reply.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(9));
}

TEST(CollectorExchangeTls, SpeaksToAnHttpsCollector) {
  const auto* pki = http::test_support::TestPki::shared();
  ASSERT_NE(pki, nullptr);
  const auto server = pki->server();
  testing::FakeCollector fake(server.certificate_file, server.key_file);
  AnalyticsConfig config = config_for(fake.origin(true));
  // Built by hand rather than through analytics_http_client, which offers no way to name the test
  // authority that the server's certificate has to be checked against.
  http::ClientOptions options;
  options.follow_redirects = false;
  options.limits.connect = options.limits.idle = kCollectorTimeout;
  options.trust_anchor_file = pki->ca_file();
  auto client = http::HttpClient::create(options);
  ASSERT_TRUE(client);
  ClientShared shared;
  auto clock = testing::manual_clock_at(kNow);
  const std::vector<CapturedEvent> batch = {sample_event(event_names::screen_viewed)};
  const ExchangeResult result =
      collector_exchange(config, client.value(), &batch, true, shared, 0, *clock);
  EXPECT_EQ(result.policy, PolicyState::kEnabled);
  ASSERT_TRUE(result.receipts);
  EXPECT_EQ(result.receipts->size(), 1u);
  // Plain http is refused outside QA mode.
  config.qa = false;
  // Permission for plain http is fixed when the client is created, from config.qa. The separate
  // configuration passed to the exchange below supplies the URL and cannot loosen that.
  auto plain = analytics_http_client(config);
  ASSERT_TRUE(plain);
  ExchangeResult refused =
      collector_exchange(config_for(fake.origin()), plain.value(), &batch, true, shared, 0, *clock);
  EXPECT_FALSE(refused.receipts);
}

#endif

}  // namespace
}  // namespace ovrim::analytics
