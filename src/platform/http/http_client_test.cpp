// The client against a real loopback server over plain HTTP; runs on both builds.

#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>

#include "platform/http/test_support/counting_sink.hpp"
#include "platform/http/test_support/scripted_server.hpp"

namespace ovrim::platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::counting_sink;
using test_support::make_reply;
using test_support::make_trickle;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// Forces the two options a loopback exchange needs and leaves the caller's others as given. The
// check is an EXPECT because a gtest ASSERT returns without a value and cannot be used in a
// function that returns one.
HttpClient loopback_client(ClientOptions options = {}) {
  options.allow_plain_http = true;
  // Keeps a proxy configured on the test machine from standing between the client and the loopback
  // server.
  options.proxy = ProxyMode::kNone;
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client.ok()) << client.code();
  return std::move(client).value();
}

std::string text_of(const common::SecretBytes& bytes) {
  return std::string(common::as_text(bytes));
}

TEST(HttpClientLoopback, ReturnsStatusHeadersAndBodyAndSendsTheBearerHeader) {
  ScriptedServer server({make_reply(201, "hello", {{"X-Thing", "a b"}})});
  HttpRequest request;
  request.url = server.url("/traffic/totals?x=1");
  request.headers.push_back({"Authorization", common::SecretString("Bearer s3cr3t")});

  auto response = loopback_client().send(request);

  ASSERT_TRUE(response.ok()) << response.code();
  EXPECT_EQ(response->head.status, 201);
  // The lower-case lookup of a header sent as "X-Thing" shows that names match without regard to
  // case.
  ASSERT_NE(response->head.find("x-thing"), nullptr);
  EXPECT_EQ(*response->head.find("x-thing"), "a b");
  EXPECT_EQ(response->head.content_length, 5u);
  EXPECT_EQ(text_of(response->body), "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0];
  // rfind with position 0 can match only at the start, so a result of 0 means the request begins
  // with this exact line.
  EXPECT_EQ(sent.rfind("GET /traffic/totals?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
  // The line break on both sides pins the complete header line, so a longer name or value would
  // not match.
  EXPECT_NE(sent.find("\r\nAuthorization: Bearer s3cr3t\r\n"), std::string::npos) << sent;
  // Neither library adds a User-Agent of its own.
  std::string lowered = sent;
  // Header names are case-insensitive, so the request is lowered first and one search covers every
  // spelling of the name.
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
  EXPECT_EQ(lowered.find("\r\nuser-agent:"), std::string::npos) << sent;
}

TEST(HttpClientLoopback, PostsItsBody) {
  ScriptedServer server({make_reply(200, "{}")});
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/sites/check");
  request.headers.push_back({"Content-Type", common::SecretString("application/json")});
  const std::string body = R"({"readyOnly":true,"url":"https://example.com"})";
  request.body.assign(body.begin(), body.end());

  auto response = loopback_client().send(request);

  ASSERT_TRUE(response.ok()) << response.code();
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent.rfind("POST /sites/check HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << sent;
  // The body ends the message, so comparing the last body.size() bytes shows it arrived unchanged
  // and with nothing after it.
  EXPECT_EQ(sent.substr(sent.size() - body.size()), body);
}

// Covers both places where the cap is enforced: an announced length is judged when the head
// arrives, an unannounced one by counting body bytes.
TEST(HttpClientLoopback, BodyCapAcceptsNAndRefusesNPlusOne) {
  constexpr std::uint64_t kCap = 16;
  struct Case {
    std::size_t size;
    bool announced;
    bool accepted;
  };
  for (const Case c : {Case{kCap, true, true}, Case{kCap + 1, true, false}, Case{kCap, false, true},
                       Case{kCap + 1, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " announced " << c.announced);
    ScriptedServer server({make_reply(200, std::string(c.size, 'b'), {}, c.announced)});
    HttpRequest request;
    request.url = server.url();
    request.max_body_bytes = kCap;
    std::uint64_t delivered = 0;

    auto head = loopback_client().send(request, counting_sink(delivered));

    EXPECT_EQ(head.ok(), c.accepted) << (head.ok() ? "" : head.code());
    if (c.accepted) {
      EXPECT_EQ(delivered, kCap);
    } else {
      EXPECT_EQ(head.code(), "tooLarge");
      // An upper bound rather than an exact figure, because the count depends on how the network
      // splits the body. If all 17 bytes come as one piece, none is delivered; if 16 come first,
      // those 16 are.
      EXPECT_LE(delivered, kCap);
    }
  }
}

TEST(HttpClientLoopback, PlainHttpIsRefusedWithoutConnectingUnlessAllowed) {
  ScriptedServer server({make_reply(200, "x")});
  ClientOptions options;
  options.proxy = ProxyMode::kNone;
  // Built directly because loopback_client would switch plain HTTP on, which is the very setting
  // this test needs left at its default.
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.ok());
  HttpRequest request;
  request.url = server.url();

  auto response = client->send(request);

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.code(), "invalid_request");
  // The error code alone would not show when the refusal happened; a connection count of zero
  // shows it came before any connect.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClientLoopback, MalformedRequestsAreRefusedBeforeConnecting) {
  ScriptedServer server({make_reply(200, "x")});
  auto client = loopback_client();
  HttpRequest bad_method;
  bad_method.method = "GE T";
  HttpRequest bad_name;
  bad_name.headers.push_back({"Bad Name", common::SecretString("x")});
  HttpRequest injected;
  // The embedded line break would otherwise end the Authorization header and start a second one on
  // the wire.
  injected.headers.push_back({"Authorization", common::SecretString("Bearer a\r\nX-Evil: 1")});
  HttpRequest bad_url;
  // bad_url is left out since it gets its own URL; the other three need a valid one, so that the
  // method or header is the only cause of refusal.
  for (HttpRequest* r : {&bad_method, &bad_name, &injected}) r->url = server.url();
  bad_url.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a b";
  for (const HttpRequest* r : {&bad_method, &bad_name, &injected, &bad_url}) {
    auto response = client.send(*r);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.code(), "invalid_request");
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClientLoopback, RedirectsAreFollowedOnlyWhenTheClientSaysSo) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following" : "not following");
    // The target has to exist before the origin, whose Location header carries the target's URL.
    ScriptedServer target({make_reply(200, "target content")});
    ScriptedServer origin({make_reply(302, "moved", {{"Location", target.url("/elsewhere")}})});
    ClientOptions options;
    options.follow_redirects = follow;
    HttpRequest request;
    request.url = origin.url("/start");

    auto response = loopback_client(options).send(request);

    ASSERT_TRUE(response.ok()) << response.code();
    EXPECT_EQ(response->head.status, follow ? 200 : 302);
    EXPECT_EQ(text_of(response->body), follow ? "target content" : "moved");
    // Shows that without following, the 302 is handed back as the answer and its target is never
    // contacted.
    EXPECT_EQ(target.connections(), follow ? 1u : 0u);
  }
}

TEST(HttpClientLoopback, TotalTimeLimitCutsABodyThatKeepsArriving) {
  // 10000 bytes 10 ms apart would take 100 s; the limit ends the exchange while bytes still
  // arrive.
  ScriptedServer server({make_trickle(10000, 10ms)});
  ClientOptions options;
  options.limits.total = 1000ms;
  HttpRequest request;
  request.url = server.url();
  std::uint64_t delivered = 0;

  auto head = loopback_client(options).send(request, counting_sink(delivered));

  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.code(), "timeout");
  // The timeout arose in the library below, so its number must come along; a failure raised by
  // this module itself would carry 0.
  EXPECT_NE(head.os_code(), 0);
  // The two bounds together show the cut fell inside the body: some bytes had arrived, but not all
  // 10000. At 10 ms a byte, about 100 fit into the 1000 ms.
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, 10000u);
}

TEST(HttpClientLoopback, ARequestsTimeLimitReplacesTheClients) {
  // Ten bytes 20 ms apart take roughly 200 ms: too long for the client's 50 ms, well within the
  // request's 30 s. Success is thus possible only if the request's limit wins.
  ScriptedServer server({make_trickle(10, 20ms)});
  ClientOptions options;
  options.limits.total = 50ms;
  HttpRequest request;
  request.url = server.url();
  request.limits.total = 30s;

  auto response = loopback_client(options).send(request);

  ASSERT_TRUE(response.ok()) << response.code();
  EXPECT_EQ(text_of(response->body), std::string(10, 'x'));
}

TEST(HttpClientLoopback, IdleTimeLimitEndsASilentTransfer) {
  ScriptedReply stalled = make_reply(200, "ab");
  stalled.pieces = {"a", "b"};
  // The 10 s pause is far longer than the 1 s idle limit, and no total limit is set, so the
  // silence itself has to end the exchange.
  stalled.gap = 10s;
  ScriptedServer server({stalled});
  HttpRequest request;
  request.url = server.url();
  request.limits.idle = 1s;

  auto response = loopback_client().send(request);

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.code(), "timeout") << response.os_code();
}

TEST(HttpClientLoopback, RefusedConnectionIsNetworkUnavailableWithTheLibrarysNumber) {
  std::string url;
  {
    // The server lives only in this inner scope. Its URL outlives it, leaving an address where
    // nothing should be listening by the time the request is sent.
    ScriptedServer closed({make_reply(200, "")});
    url = closed.url();
  }
  HttpRequest request;
  request.url = url;

  auto response = loopback_client().send(request);

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.code(), "networkUnavailable");
  EXPECT_NE(response.os_code(), 0);
}

TEST(HttpClientLoopback, StreamsTheHeadFirstAndStopsOnASinkError) {
  ScriptedServer server({make_trickle(50, 5ms)});
  HttpRequest request;
  request.url = server.url();
  std::vector<std::string> events;
  ResponseSink sink{[&](const ResponseHead& head) {
                      events.push_back("head " + std::to_string(head.status) + " " +
                                       std::to_string(head.content_length.value_or(0)));
                      return common::Status{};
                    },
                    [&](std::span<const std::uint8_t> bytes) -> common::Status {
                      events.push_back("body " + std::to_string(bytes.size()));
                      // The third event is the second body piece, so the exchange is stopped after
                      // some body has already been accepted. The byte-by-byte reply with 5 ms gaps
                      // keeps the body from arriving as a single piece.
                      if (events.size() == 3) return common::make_error("updateNeedsSpace");
                      return {};
                    }};

  auto head = loopback_client().send(request, sink);

  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.code(), "updateNeedsSpace");
  // The error is the sink's own, so no library number goes with it.
  EXPECT_EQ(head.os_code(), 0);
  // Exactly three events means nothing more was delivered once the sink had failed. Piece sizes
  // are not checked, as they depend on timing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "head 200 50");
}

TEST(HttpClientLoopback, AHeadWithoutBodyStillReachesTheSink) {
  ScriptedServer server({make_reply(204, "")});
  HttpRequest request;
  request.url = server.url();
  int heads = 0;
  ResponseSink sink{[&](const ResponseHead& head) {
                      ++heads;
                      EXPECT_EQ(head.status, 204);
                      return common::Status{};
                    },
                    nullptr};

  auto head = loopback_client().send(request, sink);

  ASSERT_TRUE(head.ok()) << head.code();
  EXPECT_EQ(head->status, 204);
  // Guards against a head that is skipped because no body follows, and against one delivered
  // twice.
  EXPECT_EQ(heads, 1);
}

TEST(HttpClientLoopback, AnOnHeadErrorEndsTheExchangeBeforeAnyBody) {
  // The reply does have a body, so body_seen staying false shows that it was withheld, not that
  // there was none.
  ScriptedServer server({make_reply(404, "not here")});
  HttpRequest request;
  request.url = server.url();
  bool body_seen = false;
  ResponseSink sink{[](const ResponseHead& head) -> common::Status {
                      if (head.status != 200) return common::make_error("updateInvalid");
                      return {};
                    },
                    [&](std::span<const std::uint8_t>) {
                      body_seen = true;
                      return common::Status{};
                    }};

  auto head = loopback_client().send(request, sink);

  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.code(), "updateInvalid");
  EXPECT_FALSE(body_seen);
}

}  // namespace
}  // namespace ovrim::platform::http
