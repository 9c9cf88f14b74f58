// Site probes through a real direct outbound to a real loopback server that answers a script.

#include "engine/net/site_probe.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/context.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/direct_outbound.hpp"
#include "engine/net/test_peers.hpp"

namespace ovrim::engine {
namespace {

using std::chrono::steady_clock;

// Gives each test a direct outbound named "physical" and a `probe` helper that runs a scripted
// server and the probe on the same runtime. What the server received stays in `seen_request` for
// the test to inspect.
class SiteProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto direct = DirectOutbound::create(ctx, "physical", {}, nullptr);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(outbounds.add_outbound(*direct));
  }
  // Serves one connection: reads the request head, answers `answer` (then holds the connection
  // open when `hold`), and runs one probe against it.
  Outcome<SiteProbeReply> probe(std::string answer, SiteProbeTarget target = {},
                                const TlsClient& tls = {},
                                steady_clock::duration within = std::chrono::seconds(10),
                                bool hold = false) {
    return runtime.run([&]() -> asio::awaitable<Outcome<SiteProbeReply>> {
      test::Listener server(runtime.io());
      if (target.host.empty()) target.host = "example.com";
      // A target left at its default address is pointed at loopback, where the listener is.
      if (target.address.family != IpFamily::kV4 || target.address == IpAddress{}) {
        target.address = test::kLoopback;
      }
      // The listener's port replaces whatever the test set, so the Host header carries a port in
      // each of these probes.
      target.port = server.port();
      // `https` is true by default; without a TLS client it is turned off here, or the probe would
      // fail before dialling.
      target.https = static_cast<bool>(tls) && target.https;
      std::shared_ptr<TcpConnection> held;
      asio::co_spawn(
          runtime.io(),
          [&]() -> asio::awaitable<void> {
            auto c = co_await server.accept();
            if (!c) co_return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
              const auto r = co_await c->read_some(asio::buffer(buf));
              if (r.ec) co_return;
              head.append(buf, r.bytes);
            }
            // Stored before the answer goes out, so it is complete by the time a probe has its
            // reply.
            seen_request = head;
            co_await c->write_all(asio::buffer(answer));
            if (hold) {
              // Keeps the connection alive after this coroutine ends; otherwise the client could
              // see an end of stream instead of silence.
              held = c;
            } else {
              c->close();
            }
          },
          asio::detached);
      auto reply =
          co_await probe_site(outbounds, "physical", target, steady_clock::now() + within, tls);
      // Closed only after the probe has returned, so the close cannot be what ended it.
      if (held) held->close();
      co_return reply;
    }());
  }

  Runtime runtime;
  Context ctx{runtime};
  OutboundRegistry outbounds;
  std::string seen_request;
};

TEST_F(SiteProbeTest, OneGetWithoutCompressionOrKeepAlive) {
  SiteProbeTarget target;
  target.host = "www.example.com";
  target.target = "/a?b=1";
  target.https = false;
  // No explicit port gives a Host header without one, even for https, and an empty target becomes
  // "/".
  EXPECT_EQ(site_probe_request({"example.com", "", true, std::nullopt, {}}),
            "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
            "Connection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  // The answer carries 14 body bytes but announces 5, so the rest must be dropped.
  const auto r = probe(
      "HTTP/1.1 403 Forbidden\r\nCF-Mitigated: challenge\r\nContent-Length: 5\r\n"
      "\r\nhello and more",
      target);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 403);
  // Looked up in lower case although the server sent it in mixed case.
  EXPECT_EQ(r->header("cf-mitigated"), "challenge");
  EXPECT_EQ(r->body, "hello") << "the body ends at its length";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It stops at the colon because the port differs between runs.
  EXPECT_EQ(seen_request.rfind("GET /a?b=1 HTTP/1.1\r\nHost: www.example.com:", 0), 0U)
      << seen_request;
  EXPECT_NE(seen_request.find("Accept-Encoding: identity\r\n"), std::string::npos);
}

TEST_F(SiteProbeTest, BodiesByChunksByLengthAndToTheEndWithinTheBound) {
  // 65636 bytes, 100 over the bound. The chunked case below announces the same size in
  // hexadecimal: 0x10064 = 65536 + 100.
  const std::string big(kProbeBodyLimit + 100, 'b');
  struct Case {
    const char* what;
    std::string answer;
    std::string body;
  };
  // The cases take the different ways out of the body reader: a zero chunk after a chunk with an
  // extension, the end of the connection, the bound without a length, and the bound inside a
  // chunk. The HTTP/1.0 answer also shows that the minor version is not restricted.
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"to the end", "HTTP/1.0 301 Moved\r\nLocation: /x\r\n\r\nmoved", "moved"},
      {"a long body is cut", "HTTP/1.1 200 OK\r\n\r\n" + big, big.substr(0, kProbeBodyLimit)},
      {"a long chunk is cut",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10064\r\n" + big + "\r\n0\r\n\r\n",
       big.substr(0, kProbeBodyLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SiteProbeTarget target;
    target.https = false;
    const auto r = probe(c.answer, target);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(SiteProbeTest, FailuresAreErrors) {
  SiteProbeTarget plain;
  plain.https = false;
  struct Case {
    const char* what;
    std::string answer;
  };
  // Each fails at a different step: the head's size check, the status line (9 characters where at
  // least 12 are needed), the end of the stream while the blank line is awaited, and a body with 3
  // of its 10 bytes.
  const Case cases[] = {
      {"a head over its bound",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kProbeHeadLimit, 'h') + "\r\n\r\n"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n"},
      {"the connection ends before the head", "HTTP/1.1 200 OK\r\n"},
      {"the body is cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(probe(c.answer, plain));
  }
  // A head just within its bound is read.
  const std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
  // The opening is 24 bytes, so 16356 filler bytes and the 4 of the blank line make exactly 16384.
  // One more would be refused.
  const std::string fits = head + std::string(kProbeHeadLimit - head.size() - 4, 'h') + "\r\n\r\n";
  EXPECT_TRUE(probe(fits, plain));

  // No such outbound, and https without a TLS client: nothing is dialled.
  const auto none = runtime.run([&]() -> asio::awaitable<Outcome<SiteProbeReply>> {
    co_return co_await probe_site(outbounds, "vpn", plain,
                                  steady_clock::now() + std::chrono::seconds(1));
  }());
  EXPECT_FALSE(none);
  // `https` keeps its default of true and no TLS client is passed, which is the combination under
  // test.
  SiteProbeTarget https;
  https.address = test::kLoopback;
  const auto no_tls = runtime.run([&]() -> asio::awaitable<Outcome<SiteProbeReply>> {
    co_return co_await probe_site(outbounds, "physical", https,
                                  steady_clock::now() + std::chrono::seconds(1));
  }());
  EXPECT_FALSE(no_tls);
}

TEST_F(SiteProbeTest, AServerThatNeverFinishesEndsAtTheDeadline) {
  SiteProbeTarget plain;
  plain.https = false;
  // The server sends 3 of 100 bytes and then holds the connection open. Without the hold its close
  // would end the probe as a cut body, and the deadline would not be tested.
  const auto r = probe("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", plain, {},
                       std::chrono::milliseconds(300), true);
  ASSERT_FALSE(r);
  // The text is checked because the watch's close also makes the read fail; the probe must report
  // the timeout rather than that read error.
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST_F(SiteProbeTest, HttpsGoesThroughTheTlsClientWithTheHostName) {
  std::string server_name;
  // Returns the connection unchanged, so the plain server can answer while the probe takes its
  // https path.
  const TlsClient passthrough =
      [&](ConnectionPtr c, const std::string& name) -> asio::awaitable<Outcome<ConnectionPtr>> {
    server_name = name;
    co_return std::move(c);
  };
  SiteProbeTarget target;
  target.host = "www.example.com";
  // The target keeps `https` true, and as a TLS client is given the helper leaves it so.
  const auto r = probe("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", target, passthrough);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server_name, "www.example.com");
  EXPECT_EQ(r->body, "ok");
  const TlsClient refusing = [](ConnectionPtr,
                                const std::string&) -> asio::awaitable<Outcome<ConnectionPtr>> {
    co_return Error::message("bad certificate");
  };
  // The scripted answer is valid, so only the client's refusal can make this probe fail.
  EXPECT_FALSE(probe("HTTP/1.1 200 OK\r\n\r\n", target, refusing));
}

}  // namespace
}  // namespace ovrim::engine
