/*
 * Checks the client's options and its two early failures, a plain HTTP address and a trust file
 * that does not exist, without needing a TLS server.
 */
#include "connection/download/download_client.hpp"

#include <gtest/gtest.h>

#include "platform/http/test_support/scripted_server.hpp"

namespace ovrim::connection {
namespace {

using namespace std::chrono_literals;
using platform::http::HttpRequest;
using platform::http::ProxyMode;
using platform::http::test_support::make_reply;
using platform::http::test_support::ScriptedServer;

TEST(DownloadClient, HasTheFixedSettings) {
  auto client = build_download_client();
  ASSERT_TRUE(client.ok()) << client.code();
  const auto& options = client->options();
  EXPECT_EQ(options.proxy, ProxyMode::kNone);
  EXPECT_FALSE(options.follow_redirects);
  EXPECT_FALSE(options.allow_plain_http);
  EXPECT_EQ(options.limits.connect, 30s);
  EXPECT_EQ(options.limits.total, 60s);
  // With no idle limit, a stalled transfer is ended by the total limit.
  EXPECT_FALSE(options.limits.idle.has_value());
  EXPECT_TRUE(options.trust_anchor_file.empty());
}

TEST(DownloadClient, AnHttpUrlFailsWithoutARequestBeingSent) {
  // A real listener is needed here, so that a request sent by mistake would show up as a
  // connection.
  ScriptedServer server({make_reply(200, "setup program")});
  auto client = build_download_client();
  ASSERT_TRUE(client.ok());
  // URL schemes ignore case, so a check for lower-case "http" alone would let this one through.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/setup.exe";
  for (const std::string& url : {server.url("/setup.exe"), upper}) {
    HttpRequest request;
    request.url = url;
    auto response = client->send(request);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.code(), "invalid_request");
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(DownloadClient, AClientThatCannotBeBuiltIsUpdateUnavailable) {
  DownloadClientSettings settings;
  // The missing file has to fail the build itself, not the first request.
  settings.trust_anchor_file = "/nonexistent/ca.pem";
  auto client = build_download_client(settings);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.code(), "updateUnavailable");
}

}  // namespace
}  // namespace ovrim::connection
