/*
 * Tests the URL rules, the address filter, the classification and the verdicts as plain functions,
 * then the checker as a whole against a fake set of probes. The SiteUrl tests are tables of input
 * and expected output. The SiteCheckerTest cases set answers, outcomes or readiness on the fake,
 * post a JSON body, and compare the reply and the fake's counters. The last test holds two checks
 * open to show that a third is turned away and that the slots come back.
 */
#include "routing_core/apps/site_check.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/runtime.hpp"
#include "routing_core/apps/test_site_probes.hpp"

namespace ovrim::routing_core {
namespace {

// The text must be a valid address, because the parse result is dereferenced without a test.
engine::IpAddress ip(const char* text) { return *common::parse_ip(text); }

TEST(SiteUrl, NormalisesOrRefuses) {
  struct Case {
    std::string raw;
    // No value means that the input must be refused; host and site are then not compared.
    std::optional<std::string> url;
    std::string host;
    std::string site;
  };
  const std::vector<Case> cases = {
      {"Example.COM", "https://example.com", "example.com", "example.com"},
      {"HTTP://WWW.Example.co.uk.:80/a/B?q=1#frag", "http://www.example.co.uk:80/a/B?q=1",
       "www.example.co.uk", "example.co.uk"},
      {"https://shop.example.org:443", "https://shop.example.org:443", "shop.example.org",
       "example.org"},
      {"news.example.com/path#x", "https://news.example.com/path", "news.example.com",
       "example.com"},
      {"https://93.184.216.34/", std::nullopt, "", ""},
      {"https://[2001:db8::1]/", std::nullopt, "", ""},
      {"https://example.com:8080/", std::nullopt, "", ""},
      {"https://user:pw@example.com/", std::nullopt, "", ""},
      {"ftp://example.com/", std::nullopt, "", ""},
      {"co.uk", std::nullopt, "", ""},
      {"my_host.example.com", std::nullopt, "", ""},
      {"-a.example.com", std::nullopt, "", ""},
      {"a..example.com", std::nullopt, "", ""},
      {"exa mple.com", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {std::string(64, 'a') + ".example.com", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = site_url(c.raw);
    // Stops the test on a mismatch, since the block below reads both optionals.
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.raw;
    if (got) {
      EXPECT_EQ(got->url, *c.url) << c.raw;
      EXPECT_EQ(got->host, c.host) << c.raw;
      EXPECT_EQ(got->site, c.site) << c.raw;
    }
  }
  // 2048 bytes once "https://" is put in front are accepted; one more is not.
  const std::string base = "example.com/";
  // The base is 12 bytes, so 2028 letters follow it: 12 + 2028 + 8 for the scheme makes 2048.
  const std::string at_cap = base + std::string(kMaxSiteUrlBytes - 8 - base.size(), 'p');
  EXPECT_TRUE(site_url(at_cap));
  EXPECT_FALSE(site_url(at_cap + "p"));
}

TEST(SiteUrl, PublicAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"93.184.216.34", true},      {"192.88.99.1", true},      {"10.1.2.3", false},
      {"100.64.0.1", false},        {"127.0.0.1", false},       {"169.254.1.1", false},
      {"172.16.5.5", false},        {"192.0.0.8", false},       {"192.0.2.1", false},
      {"192.168.1.1", false},       {"198.18.0.1", false},      {"198.51.100.1", false},
      {"203.0.113.1", false},       {"224.0.0.1", false},       {"255.255.255.255", false},
      {"0.1.2.3", false},           {"::ffff:10.0.0.1", false}, {"::ffff:93.184.216.34", true},
      {"64:ff9b::5db8:d822", true}, {"64:ff9b::a00:1", false},  {"2606:4700::1", true},
      {"2001:db8::1", false},       {"2001:1::1", false},       {"2002::1", false},
      {"fd00::1", false},           {"fe80::1", false},         {"::1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(public_site_ip(ip(text)), expected) << text;
  }
}

TEST(SiteUrl, ClassificationAndVerdicts) {
  // Each row holds the status, the mitigated flag, the body and the expected word. The rows with
  // status 200 and a block marker show that the body outranks the status, and their mixed case
  // shows that the search ignores case.
  const std::vector<std::tuple<int, bool, std::string, std::string>> answers = {
      {200, false, "<html>fine</html>", "ok"},
      {301, false, "", "ok"},
      {403, false, "<p>Error Code: 1020</p>", "exitBlocked"},
      {200, false, "<span class=\"code-label\">Error code</span> 1005", "exitBlocked"},
      {200, false, "has Banned The Autonomous System Number", "exitBlocked"},
      {403, false, "denied", "refused"},
      {401, false, "", "refused"},
      {429, false, "", "refused"},
      {200, true, "", "refused"},
      {200, false, "window._cf_chl_opt; <div id=\"cf-chl-widget\">", "refused"},
      {500, false, "", "failed"},
      {404, false, "", "failed"},
  };
  for (const auto& [status, mitigated, body, expected] : answers) {
    EXPECT_EQ(classify_site(status, mitigated, body), expected) << status << " " << body;
  }
  // Each row is the tunnel outcome, the direct outcome and the verdict. A blocked exit counts only
  // when the direct way got an answer, so a direct "refused" still gives "blocked" but a direct
  // "failed" does not.
  const std::vector<std::tuple<std::string, std::string, std::string>> verdicts = {
      {"exitBlocked", "ok", "blocked"},
      {"exitBlocked", "refused", "blocked"},
      {"exitBlocked", "failed", "inconclusive"},
      {"refused", "ok", "likely"},
      {"failed", "ok", "likely"},
      {"ok", "ok", "works"},
      {"failed", "failed", "inconclusive"},
      {"ok", "refused", "inconclusive"},
  };
  for (const auto& [vpn, direct, expected] : verdicts) {
    EXPECT_EQ(site_verdict(vpn, direct), expected) << vpn << "/" << direct;
  }
}

class SiteCheckerTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the checker needs the probes at
  // construction, and the runtime outlives both.
  engine::Runtime runtime;
  // Shared with the checker, so a test can change answers and read counters after the checker has
  // been built.
  std::shared_ptr<test::FakeSiteProbes> probes = std::make_shared<test::FakeSiteProbes>();
  SiteChecker checker{probes};

  engine::HttpResponse post(std::string body) {
    engine::HttpRequest request;
    request.method = "POST";
    request.path = "/sites/check";
    request.body = std::move(body);
    // The coroutine reads its captures through the lambda object. That temporary lives until the
    // end of the full expression, so it is still there while run drives the check to its reply.
    return runtime.run([this, request]() -> asio::awaitable<engine::HttpResponse> {
      co_return co_await checker.check(request);
    }());
  }
};

TEST_F(SiteCheckerTest, ProbesBothWaysAndRepliesInFixedKeyOrder) {
  // The IPv6 address comes first on purpose: a checker that simply took the front of the list
  // would fail the two address checks below.
  probes->answers["www.example.com"] = {ip("2606:4700::1"), ip("93.184.216.34")};
  probes->outcomes = {{"vpn", "exitBlocked"}, {"physical", "ok"}};
  const auto reply = post(R"({"url":"WWW.Example.com/a?b=<c>&d#frag"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body,
            R"({"direct":"ok","host":"www.example.com","ready":false,"site":"example.com",)"
            R"("url":"https://www.example.com/a?b=\u003cc\u003e\u0026d","verdict":"blocked",)"
            R"("vpn":"exitBlocked"})"
            "\n");
  // Both probes went to the first IPv4 address of the answer.
  ASSERT_EQ(probes->probed.size(), 2u);
  EXPECT_EQ(probes->probed[0], ip("93.184.216.34"));
  EXPECT_EQ(probes->probed[1], ip("93.184.216.34"));
}

TEST_F(SiteCheckerTest, RefusalsAndTheInitialResult) {
  // The first address is public and the second is not, so this host catches a check that looks
  // only at the address it would probe.
  probes->answers["mixed.example.com"] = {ip("93.184.216.34"), ip("192.168.1.10")};
  probes->answers["edge.example.com"] = {ip("192.88.99.7")};
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"url":"mixed.example.com"})", 400},
      {R"({"url":"10.0.0.1"})", 400},
      {R"({"url":"example.com:8080"})", 400},
      {R"({"url":7})", 400},
      {R"({"url":"example.com","readyOnly":"yes"})", 400},
      {"not json", 400},
      {R"({"url":"example.com","pad":")" + std::string(kMaxSiteCheckRequestBytes, 'x') + "\"}",
       400},
      {R"({"url":"edge.example.com","other":1})", 200},
  };
  for (const auto& [body, status] : cases) {
    const auto reply = post(body);
    // The message shows only the first 60 characters, which keeps the oversized body out of the
    // output.
    EXPECT_EQ(reply.status, status) << body.substr(0, 60);
    if (status == 400) {
      EXPECT_EQ(reply.body, "invalid\n");
    }
  }
  EXPECT_EQ(probes->probes, 2);  // only the public edge address was probed
  // A host that does not resolve: the initial result at once, nothing probed.
  const auto reply = post(R"({"url":"nowhere.example.com"})");
  EXPECT_EQ(reply.body, R"({"direct":"failed","host":"nowhere.example.com","ready":false,)"
                        R"("site":"example.com","url":"https://nowhere.example.com",)"
                        R"("verdict":"inconclusive","vpn":"failed"})"
                        "\n");
  EXPECT_EQ(probes->probes, 2);
}

TEST_F(SiteCheckerTest, ReadyOnlyChecksPollUntilTheDeadline) {
  probes->answers["listed.example.com"] = {ip("93.184.216.34")};
  probes->is_ready = true;
  // Time is read from the fake's clock, so the full wait can be compared exactly with the
  // deadline.
  const auto start = probes->clock;
  auto reply = post(R"({"url":"listed.example.com","readyOnly":true})");
  EXPECT_NE(reply.body.find(R"("ready":true)"), std::string::npos);
  EXPECT_EQ(probes->clock, start);  // at once
  EXPECT_EQ(probes->probes, 0);

  probes->is_ready = false;
  // The ready check above has already been counted, so the counter starts again from zero for the
  // exact comparison below.
  probes->ready_tests = 0;
  reply = post(R"({"url":"listed.example.com","readyOnly":true})");
  EXPECT_NE(reply.body.find(R"("ready":false)"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("verdict":"inconclusive")"), std::string::npos);
  EXPECT_EQ(probes->clock - start, kSiteCheckDeadline);
  // 10 s divided by 100 ms is 100 steps, plus the test made before the first sleep: 101 in all.
  EXPECT_EQ(probes->ready_tests, kSiteCheckDeadline / kSiteReadyPoll + 1);

  probes->ready_tests = 0;
  reply = post(R"({"url":"unresolved.example.com","readyOnly":true})");
  EXPECT_NE(reply.body.find(R"("ready":false)"), std::string::npos);
  // Without addresses the checker returns before the polling loop, so readiness is not tested even
  // once.
  EXPECT_EQ(probes->ready_tests, 0);
  EXPECT_EQ(probes->probes, 0);
}

TEST_F(SiteCheckerTest, AThirdCheckIsRefusedWhileTwoRun) {
  probes->answers["example.com"] = {ip("93.184.216.34")};
  probes->outcomes = {{"vpn", "ok"}, {"physical", "ok"}};
  probes->gate = std::make_shared<asio::steady_timer>(runtime.io());
  // This expiry does not come by itself, so the probes waiting on the gate stay suspended until
  // the timer is cancelled.
  probes->gate->expires_at(asio::steady_timer::time_point::max());
  // The request and the reply list are locals of the test, not of a coroutine, because the two
  // spawned checks refer to them after the first run call has returned.
  engine::HttpRequest request;
  request.method = "POST";
  request.body = R"({"url":"example.com"})";
  std::vector<std::string> bodies;
  const auto third = runtime.run([&]() -> asio::awaitable<engine::HttpResponse> {
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          runtime.io(),
          [&]() -> asio::awaitable<void> {
            const auto reply = co_await checker.check(request);
            bodies.push_back(reply.body);
          },
          asio::detached);
    }
    asio::steady_timer pause(runtime.io());
    // Spawning does not mean that a check has taken its slot yet. Without this wait the third call
    // could get a free slot and hang on the gate.
    while (checker.running() < 2) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return co_await checker.check(request);
  }());
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "busy\n");
  runtime.run([&]() -> asio::awaitable<void> {
    probes->gate->cancel();
    asio::steady_timer pause(runtime.io());
    // Cancelling only wakes the waiting probes. The loop gives both checks time to finish and
    // return their slots before the gate is dropped.
    while (checker.running() > 0) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }());
  // With the gate gone, the last post below runs straight through instead of waiting on it.
  probes->gate.reset();
  // Both replies must be present before the first one is indexed.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"("verdict":"works")"), std::string::npos);
  EXPECT_EQ(post(request.body).status, 200);  // slots are free again
}

}  // namespace
}  // namespace ovrim::routing_core
