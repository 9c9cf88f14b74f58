// The download client against a loopback HTTPS server whose certificate comes from a test
// authority made for the run.

#include <gtest/gtest.h>

#include "connection/download/download_client.hpp"
#include "platform/http/test_support/counting_sink.hpp"
#include "platform/http/test_support/scoped_env.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"

namespace ovrim::connection {
namespace {

using namespace std::chrono_literals;
using platform::http::HttpClient;
using platform::http::HttpRequest;
using platform::http::test_support::counting_sink;
using platform::http::test_support::make_reply;
using platform::http::test_support::make_trickle;
using platform::http::test_support::ScopedEnv;
using platform::http::test_support::ScriptedServer;
using platform::http::test_support::TestPki;

// Gives the tests a shared certificate authority and clients that trust it, so a loopback server
// with a certificate from it passes verification.
class DownloadOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so `pki()` is not reached with a
    // null pointer.
    ASSERT_NE(TestPki::shared(), nullptr) << "the openssl command could not make the test CA";
  }
  static const TestPki& pki() { return *TestPki::shared(); }

  static HttpClient client(DownloadClientSettings settings = {}) {
    // Replaces whatever trust file the caller set; the time limits in `settings` are kept.
    settings.trust_anchor_file = pki().ca_file();
    auto built = build_download_client(settings);
    // The ASSERT macros need a function that returns void, so this one can only note the failure.
    EXPECT_TRUE(built.ok()) << built.code();
    return std::move(built).value();
  }
};

TEST_F(DownloadOverHttps, FetchesTheFile) {
  ScriptedServer server({make_reply(200, "setup program")}, pki().server());
  HttpRequest request;
  request.url = server.url("/setup.exe");
  auto response = client().send(request);
  ASSERT_TRUE(response.ok()) << response.code();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(common::as_text(response->body), "setup program");
}

TEST_F(DownloadOverHttps, ARedirectAnswerIsReturnedAsItIs) {
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    // The target is a working server that the client trusts, so a redirect followed by mistake
    // would succeed and be seen in its connection count.
    ScriptedServer target({make_reply(200, "other content")}, pki().server());
    ScriptedServer origin({make_reply(status, "moved", {{"Location", target.url("/x.exe")}})},
                          pki().server());
    HttpRequest request;
    request.url = origin.url("/setup.exe");

    auto response = client().send(request);

    ASSERT_TRUE(response.ok()) << response.code();
    EXPECT_EQ(response->head.status, status);
    ASSERT_NE(response->head.find("Location"), nullptr);
    EXPECT_EQ(*response->head.find("Location"), target.url("/x.exe"));
    // The redirect's own body has to arrive too, not just its status and headers.
    EXPECT_EQ(common::as_text(response->body), "moved");
    EXPECT_EQ(target.connections(), 0u);
  }
}

TEST_F(DownloadOverHttps, ATricklingBodyIsCutAtTheRequestTimeLimit) {
  // 10000 bytes 10 ms apart would take 100 s; the limit leaves ample time for the handshake
  // on a loaded machine, so bytes are arriving when it runs out.
  ScriptedServer server({make_trickle(10000, 10ms)}, pki().server());
  DownloadClientSettings settings;
  // At 10 ms a byte, 1500 ms leaves room for about 150 of the 10000 bytes.
  settings.request_timeout = 1500ms;
  HttpRequest request;
  request.url = server.url("/setup.exe");
  // Counted outside the response, because a failed send returns no body to measure.
  std::uint64_t received = 0;

  auto head = client(settings).send(request, counting_sink(received));

  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.code(), "timeout");
  EXPECT_GT(received, 0u) << "the limit must cut a transfer that is still delivering";
  // Fewer than all the bytes shows that the transfer was cut and did not run to its end.
  EXPECT_LT(received, 10000u);
}

TEST_F(DownloadOverHttps, TheDownloadRequestMayAllowItselfLonger) {
  // 20 bytes 15 ms apart take about 300 ms, three times the client's own limit below, so the test
  // passes only if the request's limit replaces it.
  ScriptedServer server({make_trickle(20, 15ms)}, pki().server());
  DownloadClientSettings settings;
  settings.request_timeout = 100ms;
  HttpRequest request;
  request.url = server.url("/setup.exe");
  request.limits.total = 30s;

  auto response = client(settings).send(request);

  ASSERT_TRUE(response.ok()) << response.code();
  EXPECT_EQ(response->body.size(), 20u);
}

TEST_F(DownloadOverHttps, ABodyOverTheSizeLimitIsRefused) {
  // With an announced length the client can refuse from the headers; without one it has to count
  // the bytes as they arrive. Both must end in the same code.
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "counted");
    // 1025 bytes is one more than the limit, the smallest body that must be refused.
    ScriptedServer server({make_reply(200, std::string(1025, 'z'), {}, announced)}, pki().server());
    HttpRequest request;
    request.url = server.url("/setup.exe");
    request.max_body_bytes = 1024;

    auto response = client().send(request);

    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.code(), "tooLarge");
  }
}

TEST_F(DownloadOverHttps, ProxySettingsAreIgnored) {
  ScriptedServer origin({make_reply(200, "direct")}, pki().server());
  // Speaks plain HTTP and answers 502, so a client that used it would fail the checks on the body
  // and on the connection count.
  ScriptedServer proxy({make_reply(502, "proxy")});
  ScopedEnv env;
  // Both spellings are set because HTTP libraries differ in which they read.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  // An exception for loopback inherited from the environment would bypass the proxy and let the
  // test pass for the wrong reason.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  HttpRequest request;
  request.url = origin.url("/setup.exe");

  auto response = client().send(request);

  ASSERT_TRUE(response.ok()) << response.code();
  EXPECT_EQ(common::as_text(response->body), "direct");
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(DownloadOverHttps, CertificatesAreVerified) {
  ScriptedServer server({make_reply(200, "setup program")}, pki().server());
  auto built = build_download_client();  // the system's trust store only
  // Building succeeds without the test authority; the certificate is judged only when a request
  // connects.
  ASSERT_TRUE(built.ok());
  HttpRequest request;
  request.url = server.url("/setup.exe");

  auto response = built->send(request);

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.code(), "untrustedPeer");
  // The handshake fails before anything is sent, so the server sees no request.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ovrim::connection
