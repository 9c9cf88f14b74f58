/*
 * Checks the added controller routes over real loopback connections. The fixture installs the rule
 * sets and routes into a context, then creates and starts a controller from it and keeps its port.
 * Tests build a request as raw text, send it on a connection of its own and compare the raw reply.
 * The installation comes first because the controller is created from the context that carries the
 * routes. Site checks draw on fake probes that the fixture shares with them, so whole replies can
 * be compared.
 */
#include "routing_core/apps/controller_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connection/config/digest.hpp"
#include "engine/core/rule_set.hpp"
#include "engine/core/runtime.hpp"
#include "engine/net/test_peers.hpp"
#include "platform/testing/temp_folder.hpp"
#include "routing_core/apps/app_rule_sets.hpp"
#include "routing_core/apps/test_app_system.hpp"
#include "routing_core/apps/test_site_probes.hpp"

namespace ovrim::routing_core {
namespace {

constexpr std::string_view kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr std::string_view kAppsText =
    R"({"rules":[{"process_path":["C:\\Program Files\\App\\app.exe"]}],"version":3})";

// The whole reply to the request's bytes, read until the controller closes.
std::string exchange(engine::Runtime& runtime, std::uint16_t port, const std::string& request) {
  // The closure holds its captures by reference and must outlive the coroutine; the temporary
  // lasts until the end of this statement, and run returns the text only once the coroutine has
  // finished.
  return runtime.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await engine::test::connect_to(runtime.io(), {engine::test::kLoopback, port});
    if (!c) co_return "no connection";
    co_await c->write_all(asio::buffer(request));
    auto [reply, ec] = co_await engine::test::read_to_end(*c);
    co_return reply;
  }());
}

std::string request(std::string_view method, std::string_view path, bool authorised,
                    std::string_view body = {}) {
  std::string r = std::string(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  // HTTP/1.1 keeps connections open by default; without the close header the read to the end of
  // the stream in exchange would wait on an idle connection.
  r += "Host: 127.0.0.1\r\nConnection: close\r\n";
  if (authorised) r.append("Authorization: Bearer ").append(kSecret).append("\r\n");
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r.append("\r\n").append(body);
}

// Skips the four bytes that end the headers; a reply without them, such as "no connection", gives
// an empty body.
std::string body_of(const std::string& reply) {
  const auto split = reply.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

class ControllerRoutesTest : public ::testing::Test {
 protected:
  engine::Runtime runtime;
  engine::Context ctx{runtime};
  platform::testing::TempFolder folder;
  std::shared_ptr<test::FakeSiteProbes> probes = std::make_shared<test::FakeSiteProbes>();
  std::shared_ptr<engine::TrafficManager> traffic = std::make_shared<engine::TrafficManager>();
  std::shared_ptr<engine::Controller> controller;
  std::uint16_t port = 0;

  void start(bool with_apps, bool with_traffic = true) {
    install_app_rule_sets(ctx, std::make_shared<test::FakeAppSystem>());
    install_controller_routes(ctx, probes);
    if (with_apps) {
      const auto path = folder.path() / "apps.json";
      // The temporary stream is closed at the end of this statement, so the text is written out
      // before the set is created from it; binary mode keeps the bytes equal to those the expected
      // digest is taken of.
      std::ofstream(path, std::ios::binary) << kAppsText;
      engine::RuleSetOptions options;
      options.type = "local";
      options.tag = "apps";
      options.path = path.string();
      const auto registry = ctx.ensure<engine::RuleSetRegistry>();
      auto set = registry->create(ctx, options);
      ASSERT_TRUE(set);
      ASSERT_TRUE(registry->add(*set));
    }
    engine::ControllerOptions o;
    o.present = true;
    o.listen_address = engine::test::kLoopback;
    o.secret = common::SecretString(kSecret);
    auto c = engine::Controller::create(ctx, o, with_traffic ? traffic : nullptr);
    ASSERT_TRUE(c);
    controller = *c;
    ASSERT_TRUE(controller->start());
    // The options name no port, so the one to connect to is read back after the start.
    port = controller->port();
  }
  void TearDown() override {
    // Null when start stopped at a failed assertion before the controller was made.
    if (controller) controller->close();
  }
};

TEST_F(ControllerRoutesTest, AppsReportsTheLoadedListBehindTheSecret) {
  start(true);
  const auto refused = exchange(runtime, port, request("GET", "/apps", false));
  // rfind with position 0 can only find the text at the very beginning, so this tests the prefix
  // of the status line.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
  const auto reply = exchange(runtime, port, request("GET", "/apps", true));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), R"({"digest":")" + connection::sha256_hex(kAppsText) +
                                R"(","entries":1,"lookupFailures":0,"matchedFlows":0,)"
                                R"("reloads":1,"unmatchedFlows":0})"
                                "\n");
}

TEST_F(ControllerRoutesTest, WithoutAnAppsSetOrTrafficTheRoutesAreUnavailable) {
  start(false, false);
  for (const char* path : {"/apps", "/traffic/totals"}) {
    const auto reply = exchange(runtime, port, request("GET", path, true));
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << path << "\n" << reply;
    EXPECT_EQ(body_of(reply), "unavailable\n");
  }
}

TEST_F(ControllerRoutesTest, TrafficTotalsCountEveryConnection) {
  start(false);
  EXPECT_EQ(body_of(exchange(runtime, port, request("GET", "/traffic/totals", true))),
            "{\"uploadTotal\":0,\"downloadTotal\":0}\n");
  auto flow = traffic->open("tcp", "198.51.100.7:443", "vpn", "final");
  traffic->add_upload(*flow, 1500);
  traffic->add_download(*flow, 70000);
  // The flow is closed before the totals are read: its 1500 and 70000 bytes must stay counted once
  // it is gone.
  traffic->close(flow->id);
  EXPECT_EQ(body_of(exchange(runtime, port, request("GET", "/traffic/totals", true))),
            "{\"uploadTotal\":1500,\"downloadTotal\":70000}\n");
  EXPECT_EQ(
      exchange(runtime, port, request("GET", "/traffic/totals", false)).rfind("HTTP/1.1 401 ", 0),
      0u);
}

TEST_F(ControllerRoutesTest, SiteChecksAreServedBehindTheSecret) {
  start(false);
  probes->answers["example.com"] = {*common::parse_ip("93.184.216.34")};
  probes->outcomes = {{"vpn", "refused"}, {"physical", "ok"}};
  const std::string body = R"({"url":"example.com/<b>&"})";
  EXPECT_EQ(exchange(runtime, port, request("POST", "/sites/check", false, body))
                .rfind("HTTP/1.1 401 ", 0),
            0u);
  // The refused request must not have reached the check: no probe has run.
  EXPECT_EQ(probes->probes, 0);
  const auto reply = exchange(runtime, port, request("POST", "/sites/check", true, body));
  EXPECT_EQ(body_of(reply),
            R"({"direct":"ok","host":"example.com","ready":false,"site":"example.com",)"
            R"("url":"https://example.com/\u003cb\u003e\u0026","verdict":"likely","vpn":"refused"})"
            "\n");
}

TEST(HtmlSafeJson, EscapesMarkupCharactersOnly) {
  EXPECT_EQ(html_safe_json(R"({"a":"<script>&amp;</script>","b":1})"),
            R"({"a":"\u003cscript\u003e\u0026amp;\u003c/script\u003e","b":1})");
  // Backslashes already in the JSON stay as they are; escaping them again would change the text.
  EXPECT_EQ(html_safe_json(R"({"q":"\"quoted\""})"), R"({"q":"\"quoted\""})");
}

}  // namespace
}  // namespace ovrim::routing_core
