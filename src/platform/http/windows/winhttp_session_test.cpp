// The session that follows the system's proxy settings: with none configured it connects directly.

#include <gtest/gtest.h>

#include "platform/http/http_client.hpp"
#include "platform/http/test_support/scripted_server.hpp"

namespace ovrim::platform::http {
namespace {

TEST(WinHttpSession, SystemProxyModeBuildsAndConnectsDirectlyWithoutAProxy) {
  // The distinctive body shows that the answer came from this server.
  test_support::ScriptedServer server({test_support::make_reply(200, "direct")});
  ClientOptions options;
  options.proxy = ProxyMode::kSystem;
  // The scripted server has no TLS on Windows, so its URL starts with "http".
  options.allow_plain_http = true;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client.ok()) << client.code() << " " << client.os_code();
  HttpRequest request;
  request.url = server.url();

  auto response = client->send(request);

  ASSERT_TRUE(response.ok()) << response.code() << " " << response.os_code();
  EXPECT_EQ(common::as_text(response->body), "direct");
}

TEST(WinHttpSession, TestOnlyOptionsAreRefusedRatherThanIgnored) {
  ClientOptions options;
  // open_transport turns down a non-empty connect_to before it opens a session. The refusal has to
  // surface when the client is created, instead of a request going to the real host.
  options.connect_to.push_back({"api.example", 443, "127.0.0.1", 8443});
  auto client = HttpClient::create(options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.code(), "unavailable");
}

}  // namespace
}  // namespace ovrim::platform::http
