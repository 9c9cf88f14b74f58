// The client over TLS against a loopback server with a test authority, and its proxy modes.

#include <gtest/gtest.h>

#include "platform/http/http_client.hpp"
#include "platform/http/test_support/scoped_env.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"

namespace ovrim::platform::http {
namespace {

using test_support::make_reply;
using test_support::ScopedEnv;
using test_support::ScriptedServer;
using test_support::TestPki;
using test_support::TlsIdentity;

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so pki() is not called on a
    // null pointer.
    ASSERT_NE(TestPki::shared(), nullptr) << "the openssl command could not make the test CA";
  }
  static const TestPki& pki() { return *TestPki::shared(); }

  // Proxy settings of the machine are kept out so that they cannot divert the loopback request.
  // Without trust_test_ca the library's default authorities apply, which do not include the test
  // one.
  static HttpResult<HttpResponse> get(const ScriptedServer& server, bool trust_test_ca) {
    ClientOptions options;
    options.proxy = ProxyMode::kNone;
    if (trust_test_ca) options.trust_anchor_file = pki().ca_file();
    auto client = HttpClient::create(options);
    EXPECT_TRUE(client.ok());
    HttpRequest request;
    request.url = server.url("/file");
    return client->send(request);
  }
};

TEST_F(HttpsClient, TalksToAServerOfTheTrustedAuthority) {
  ScriptedServer server({make_reply(200, "payload")}, pki().server());
  auto response = get(server, true);
  ASSERT_TRUE(response.ok()) << response.code() << " " << response.os_code();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(common::as_text(response->body), "payload");
}

TEST_F(HttpsClient, RefusesCertificatesItCannotVerify) {
  struct Case {
    const char* what;
    TlsIdentity identity;
    bool trust_test_ca;
  };
  // Each row breaks one condition: the first server has the good certificate but its authority is
  // not trusted, while the other two are met by a client that does trust the test authority.
  const Case cases[] = {
      {"authority unknown to the system", pki().server(), false},
      {"certificate for another name", pki().wrong_name_server(), true},
      {"self-signed certificate", pki().self_signed_server(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server({make_reply(200, "payload")}, c.identity);
    auto response = get(server, c.trust_test_ca);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.code(), "untrustedPeer");
    // The transport passes libcurl's code along, so a zero would mean the refusal did not come
    // from the library.
    EXPECT_NE(response.os_code(), 0);
    // The certificate is checked during the handshake, before any request bytes are sent, so the
    // server must have recorded nothing.
    EXPECT_TRUE(server.requests().empty()) << "a request reached an unverified server";
  }
}

TEST_F(HttpsClient, AConnectToMappingReachesTheServerUnderItsName) {
  ScriptedServer server({make_reply(200, "mapped")}, pki().server());
  ClientOptions options;
  options.proxy = ProxyMode::kNone;
  options.trust_anchor_file = pki().ca_file();
  options.connect_to.push_back({"localhost", 443, "127.0.0.1", server.port()});
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.ok());
  HttpRequest request;
  request.url = "https://localhost/named";

  auto response = client->send(request);

  ASSERT_TRUE(response.ok()) << response.code() << " " << response.os_code();
  EXPECT_EQ(common::as_text(response->body), "mapped");
  ASSERT_EQ(server.requests().size(), 1u);
  // The Host header has no port because libcurl leaves out the scheme's default, although the URL
  // handed to it spells out ":443".
  EXPECT_NE(server.requests()[0].find("\r\nHost: localhost\r\n"), std::string::npos);
}

TEST(HttpClientProxy, SystemModeUsesTheProxySettingsAndNoneIgnoresThem) {
  for (ProxyMode mode : {ProxyMode::kSystem, ProxyMode::kNone}) {
    SCOPED_TRACE(mode == ProxyMode::kSystem ? "system" : "none");
    ScriptedServer origin({make_reply(200, "direct")});
    ScriptedServer proxy({make_reply(200, "via proxy")});
    ScopedEnv env;
    // The lower-case name matters: libcurl does not read HTTP_PROXY in capitals.
    env.set("http_proxy", proxy.url());
    // An inherited no_proxy could exempt the origin and make the system round go direct, so these
    // are cleared.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.set(name, std::nullopt);
    }
    ClientOptions options;
    options.proxy = mode;
    options.allow_plain_http = true;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.ok());
    HttpRequest request;
    request.url = origin.url("/x");

    auto response = client->send(request);

    ASSERT_TRUE(response.ok()) << response.code();
    bool proxied = mode == ProxyMode::kSystem;
    EXPECT_EQ(common::as_text(response->body), proxied ? "via proxy" : "direct");
    // The counts show where the connection went, which the reply text alone would not prove for
    // the other server.
    EXPECT_EQ(origin.connections(), proxied ? 0u : 1u);
    if (proxied) {
      // A proxy is sent the full URL in the request line, where an origin gets only the path;
      // rfind with position 0 tests for a prefix.
      EXPECT_EQ(proxy.requests().at(0).rfind("GET " + origin.url("/x") + " HTTP/1.1\r\n", 0), 0u);
    }
  }
}

// No server is needed, as the failure must come from building the client and not from a request.
TEST(HttpClientBuild, AMissingTrustAnchorFileMeansNoClient) {
  ClientOptions options;
  options.trust_anchor_file = "/nonexistent/ca.pem";
  auto client = HttpClient::create(options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.code(), "unavailable");
}

}  // namespace
}  // namespace ovrim::platform::http
