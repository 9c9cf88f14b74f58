/*
 * Tests both tunnel checks in layers: first the pure helpers for handshake age, page parsing and
 * the usage verdict, then the whole coroutines, and last egress over real loopback HTTPS.
 * Coroutine tests go through ChecksFixture, which wires a scripted service, manual timing, a fixed
 * wall clock and a canned page into TunnelChecks. Replies are set before a check runs; each status
 * command takes the next one and the last repeats, so a single reply means an unchanged view.
 * Several tests compare the complete JSON envelope as text, so key order counts too.
 */
#include "cli/tunnel_checks.hpp"

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <string>
#include <vector>

#include "cli/testing/cli_fixtures.hpp"
#include "common/uuid.hpp"

#ifndef _WIN32
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"
#endif

namespace ovrim::cli {
namespace {

namespace json = common::json;
using testing::run_task;

constexpr std::uint64_t kNow = 1765000000;
// status_reply() parses this text and network() expects the very same text back, so it must stay
// in the lower-case form the view writes.
constexpr std::string_view kDevice = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr std::string_view kOtherDevice = "11111111-2222-4333-8444-555555555555";

common::Clock::SystemTime at(std::uint64_t unix_seconds) {
  return common::Clock::SystemTime(std::chrono::seconds(unix_seconds));
}

TEST(TunnelChecksTest, HandshakeAgeBounds) {
  const common::ManualClock clock({}, at(kNow));
  EXPECT_TRUE(handshake_recent(kNow, clock));
  EXPECT_TRUE(handshake_recent(kNow - 180, clock));
  EXPECT_FALSE(handshake_recent(kNow - 181, clock));
  // The limit is inclusive at 180 s, but a test of only t + 180 >= now would also accept this
  // future time.
  EXPECT_FALSE(handshake_recent(kNow + 1, clock));
  // Before 1970 the current time counts as 0.
  common::ManualClock early;
  early.set_system(common::Clock::SystemTime(-std::chrono::seconds(5)));
  // With the present clamped to 0, time 0 has age 0 and time 1 lies ahead. Casting -5 to unsigned
  // would give a huge present instead, and time 0 would look stale.
  EXPECT_TRUE(handshake_recent(0, early));
  EXPECT_FALSE(handshake_recent(1, early));
}

TEST(TunnelChecksTest, TracePageAddress) {
  struct Case {
    std::string body;
    const char* address;  // "" for none
  };
  // Empty and unreadable values are skipped until a line parses. A carriage return is dropped only
  // as part of a CRLF line end; a lone one at the end of the body stays in the value and spoils
  // it. The key must match exactly, a space before the address is not trimmed, and one invalid
  // UTF-8 byte voids the page even after a good line.
  const std::vector<Case> cases = {
      {"fl=1\nh=x\nip=203.0.113.7\nts=1\n", "203.0.113.7"},
      {"ip=\nip=nonsense\nip=2001:DB8::1\n", "2001:db8::1"},
      {"ip=203.0.113.7\r\nloc=XX\r\n", "203.0.113.7"},
      {"ip=203.0.113.7\r", ""},
      {"ip=::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"ip= 203.0.113.7\n", ""},
      {"IP=203.0.113.7\n", ""},
      {"x=1\nip=203.0.113.8", "203.0.113.8"},
      {"ip=203.0.113.7\n\xff\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto address = trace_page_address(c.body);
    EXPECT_EQ(address ? common::format_ip(*address) : "", c.address) << c.body;
  }
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value view(std::string_view text) { return *json::parse(text); }

// An empty device becomes JSON null. The extra text lands inside the statistics object after
// sentBytes, so it must start with a comma.
std::string connected_view(std::string_view device, std::uint64_t rx, std::uint64_t tx,
                           std::string_view source = "routing", std::string_view extra = "") {
  // Appended piece by piece: GCC 12 warns falsely on a chain of string additions here.
  std::string text = R"({"available":true,"connected":true,"deviceID":)";
  if (device.empty()) {
    text += "null";
  } else {
    text.append("\"").append(device).append("\"");
  }
  text.append(R"(,"statistics":{"source":")").append(source).append(R"(","receivedBytes":)");
  text.append(std::to_string(rx)).append(R"(,"sentBytes":)").append(std::to_string(tx));
  text.append(extra).append("}}");
  return text;
}

TEST(TunnelChecksTest, UsageVerdicts) {
  const common::ManualClock clock({}, at(kNow));
  const std::string hs = R"(,"lastHandshakeAt":)";
  struct Case {
    const char* name;
    std::string initial;
    std::string final_view;
    const char* code;  // "" for success
  };
  // Verdicts are "interrupted" when the views cannot be compared: device or source differs,
  // statistics are missing, a counter fell or the tunnel is down at the end. They are
  // "not_verified" when two-way traffic is not proven: 10 to 11 received with 20 to 20 sent is not
  // enough. For "routing" and "interface" growth of both counters suffices; "tunnel" also needs a
  // handshake at most 180 s old in the final view. Two null devices count as the same.
  const std::vector<Case> cases = {
      {"both counters grew", connected_view(kDevice, 10, 20), connected_view(kDevice, 11, 21), ""},
      {"no device on either side", connected_view("", 10, 20), connected_view("", 11, 21), ""},
      {"device changed", connected_view(kDevice, 10, 20), connected_view(kOtherDevice, 11, 21),
       "interrupted"},
      {"device appeared", connected_view("", 10, 20), connected_view(kDevice, 11, 21),
       "interrupted"},
      {"source changed", connected_view(kDevice, 10, 20),
       connected_view(kDevice, 11, 21, "interface"), "interrupted"},
      {"no statistics", R"({"connected":true,"deviceID":null,"statistics":null})",
       R"({"connected":true,"deviceID":null,"statistics":null})", "interrupted"},
      {"counter went back", connected_view(kDevice, 10, 20), connected_view(kDevice, 9, 21),
       "interrupted"},
      {"tunnel dropped", connected_view(kDevice, 10, 20),
       R"({"connected":false,"deviceID":")" + std::string(kDevice) +
           R"(","statistics":{"source":"routing","receivedBytes":11,"sentBytes":21}})",
       "interrupted"},
      {"received only", connected_view(kDevice, 10, 20), connected_view(kDevice, 11, 20),
       "not_verified"},
      {"nothing moved", connected_view(kDevice, 10, 20), connected_view(kDevice, 10, 20),
       "not_verified"},
      {"interface source", connected_view(kDevice, 1, 2, "interface"),
       connected_view(kDevice, 3, 4, "interface"), ""},
      {"other source, handshake 180 s ago", connected_view(kDevice, 1, 2, "tunnel"),
       connected_view(kDevice, 3, 4, "tunnel", hs + std::to_string(kNow - 180)), ""},
      {"other source, handshake 181 s ago", connected_view(kDevice, 1, 2, "tunnel"),
       connected_view(kDevice, 3, 4, "tunnel", hs + std::to_string(kNow - 181)), "not_verified"},
      {"other source, handshake in the future", connected_view(kDevice, 1, 2, "tunnel"),
       connected_view(kDevice, 3, 4, "tunnel", hs + std::to_string(kNow + 1)), "not_verified"},
      {"other source, no handshake", connected_view(kDevice, 1, 2, "tunnel"),
       connected_view(kDevice, 3, 4, "tunnel"), "not_verified"},
      {"other source, handshake as text", connected_view(kDevice, 1, 2, "tunnel"),
       connected_view(kDevice, 3, 4, "tunnel", hs + "\"1\""), "not_verified"},
  };
  for (const auto& c : cases) {
    const AgentReply reply = usage_verdict(view(c.initial), view(c.final_view), 1.5, clock);
    const std::string code = reply.error ? reply.error->code : "";
    EXPECT_EQ(code, c.code) << c.name;
    // The traffic growth appears in the state only on success, while the elapsed time accompanies
    // failures as well.
    EXPECT_EQ(reply.state.find("receivedBytes") != nullptr, code.empty()) << c.name;
    EXPECT_NE(reply.state.find("elapsedSeconds"), nullptr) << c.name;
  }
}

pipe::Reply status_reply(bool connected, std::optional<std::string_view> device, std::uint64_t rx,
                         std::uint64_t tx) {
  pipe::Reply reply = pipe::zero_reply(connected ? "connected" : "disconnected");
  reply.connected = connected;
  if (device) reply.device_id = common::parse_uuid(*device);
  reply.statistics_available = true;
  reply.received_bytes = rx;
  reply.sent_bytes = tx;
  return reply;
}

// A service that answers "status" with the replies in turn.
struct StatusSequence {
  // The answer callback captures this, so the object must stay where it was built; a copied
  // callback would still read the original's replies.
  testing::ScriptedService service;
  std::vector<pipe::Reply> replies;
  std::size_t next = 0;
  StatusSequence() {
    service.answer = [this](const pipe::Command&) -> common::Result<pipe::Reply> {
      // The index is clamped to the last reply: with two replies, calls use 0, 1, 1 and so on. At
      // least one must be set, because with none size() - 1 wraps around and at(0) throws.
      return replies.at(std::min(next++, replies.size() - 1));
    };
  }
};

// The checks member points at its siblings and its fetch callback captures this, so a fixture must
// not be copied or moved.
struct ChecksFixture {
  asio::thread_pool blocking{1};
  StatusSequence status;
  pipe::testing::ManualTiming timing;
  common::ManualClock clock{{}, at(kNow)};
  int fetches = 0;
  // Left empty, it plays a failed request, since the callback returns it unchanged.
  std::optional<std::string> body;
  TunnelChecks checks;
  ChecksFixture() {
    checks.service = &status.service;
    checks.timing = &timing;
    checks.clock = &clock;
    checks.fetch_trace_page = [this] {
      ++fetches;
      return body;
    };
    checks.blocking = blocking.get_executor();
  }
};

const std::string kVersion(pipe::kServiceVersion);

// Builds the exact text expected for the view of a status_reply(), keys in alphabetical order. The
// device is always quoted, so a reply without one cannot be described with it.
std::string network(bool connected, std::string_view device, std::uint64_t rx, std::uint64_t tx) {
  return R"({"available":true,"connected":)" + std::string(connected ? "true" : "false") +
         R"(,"deviceID":")" + std::string(device) + R"(","error":null,"helperVersion":")" +
         kVersion + R"(","phase":")" + (connected ? "connected" : "disconnected") +
         R"(","ready":)" + (connected ? "true" : "false") + R"(,"statistics":{"receivedBytes":)" +
         std::to_string(rx) + R"(,"sentBytes":)" + std::to_string(tx) +
         R"(,"source":"routing"},"wireguardBackend":null})";
}

TEST(TunnelChecksTest, UsageWindowAgainstTheService) {
  ChecksFixture f;
  // The reported growth is the difference of the two replies: 150 - 100 = 50 received and 260 -
  // 200 = 60 sent.
  f.status.replies = {status_reply(true, kDevice, 100, 200), status_reply(true, kDevice, 150, 260)};
  const AgentReply reply = run_task(run_usage(f.checks, 10));
  EXPECT_EQ(write_envelope(reply),
            R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"traffic_observed",)"
            R"("state":{"countersIncludeDirect":true,"elapsedSeconds":10,"final":)" +
                network(true, kDevice, 150, 260) + R"(,"initial":)" +
                network(true, kDevice, 100, 200) +
                R"(,"receivedBytes":50,"sentBytes":60},"error":null})");
  // The window is one pause with a single status query on each side, not a polling loop.
  EXPECT_EQ(f.timing.pauses(), 1);
  EXPECT_EQ(f.status.service.commands, (std::vector<std::string>{"status", "status"}));
}

TEST(TunnelChecksTest, NotConnectedAnswersAtOnce) {
  ChecksFixture f;
  f.status.replies = {status_reply(false, kDevice, 0, 0)};
  const std::string expected =
      R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":{"network":)" +
      network(false, kDevice, 0, 0) +
      R"(},"error":{"code":"not_connected","nextAction":"Inspect ovrim doctor --json and Ovrim VPN Settings."}})";
  // A first view that is not connected settles both checks with the same envelope, which holds one
  // network view instead of an initial and a final one.
  EXPECT_EQ(write_envelope(run_task(run_usage(f.checks, 60))), expected);
  EXPECT_EQ(write_envelope(run_task(run_egress(f.checks, *common::parse_ip("203.0.113.7")))),
            expected);
  // The refusal comes before any further work: the 60 s window is not slept and the page is not
  // requested.
  EXPECT_EQ(f.timing.pauses(), 0);
  EXPECT_EQ(f.fetches, 0);

  ChecksFixture stopped;
  stopped.checks.service = &stopped.status.service;
  // No answer is scripted for this service, so the view is the short unavailable form; the refusal
  // is the same as for a disconnected tunnel.
  testing::ScriptedService down;
  stopped.checks.service = &down;
  EXPECT_EQ(
      write_envelope(run_task(run_usage(stopped.checks, 1))),
      R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":{"network":)"
      R"({"available":false,"connected":false,"error":"serviceUnavailable"}},"error":)"
      R"({"code":"not_connected","nextAction":"Inspect ovrim doctor --json and Ovrim VPN Settings."}})");
}

TEST(TunnelChecksTest, EgressVerdicts) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string_view final_device;
    bool final_connected;
    const char* expected;
    const char* outcome;
  };
  // Addresses are compared by value, not as text: the long upper-case IPv6 spelling matches its
  // short form, while an IPv4-mapped address differs from the plain IPv4 one. A matching address
  // still fails when the device or connection changed meanwhile.
  const std::vector<Case> cases = {
      {"matched", "ip=203.0.113.7\n", kDevice, true, "203.0.113.7", "egress_matched"},
      {"mapped form is another address", "ip=::ffff:203.0.113.7\n", kDevice, true, "203.0.113.7",
       "failed"},
      {"page unreachable", std::nullopt, kDevice, true, "203.0.113.7", "failed"},
      {"address differs", "ip=203.0.113.8\n", kDevice, true, "203.0.113.7", "failed"},
      {"device changed", "ip=203.0.113.7\n", kOtherDevice, true, "203.0.113.7", "failed"},
      {"tunnel dropped", "ip=203.0.113.7\n", kDevice, false, "203.0.113.7", "failed"},
      {"IPv6 in RFC 5952 form", "ip=2001:DB8:0:0:0:0:0:1\n", kDevice, true, "2001:db8::1",
       "egress_matched"},
  };
  for (const auto& c : cases) {
    ChecksFixture f;
    f.body = c.body;
    // The first view is the same in each case, so only the second varies. Counters stand still at
    // 1 because egress does not need growth.
    f.status.replies = {status_reply(true, kDevice, 1, 1),
                        status_reply(c.final_connected, c.final_device, 1, 1)};
    const AgentReply reply = run_task(run_egress(f.checks, *common::parse_ip(c.expected)));
    EXPECT_EQ(reply.outcome, c.outcome) << c.name;
    // The page is fetched even in the cases that fail on the final view, because that view is
    // taken after the request.
    EXPECT_EQ(f.fetches, 1) << c.name;
    if (!reply.ok) {
      EXPECT_EQ(reply.error->code, "not_verified") << c.name;
    }
    const json::Value* observed = reply.state.find("observedIP");
    ASSERT_NE(observed, nullptr);
    if (!c.body) {
      EXPECT_TRUE(observed->is_null()) << c.name;
    }
    EXPECT_EQ(reply.state.find("expectedIP")->as_string(), c.expected) << c.name;
  }
}

#ifndef _WIN32
// The real HTTPS request against a loopback trace page with a test authority.
TEST(TunnelChecksTest, EgressOverLoopbackHttps) {
  const auto* pki = platform::http::test_support::TestPki::shared();
  ASSERT_NE(pki, nullptr);
  // The address is taken from the body even though the status is 503.
  platform::http::test_support::ScriptedServer page(
      {platform::http::test_support::make_reply(503, "fl=9\nip=nonsense\nip=203.0.113.7\n")},
      pki->server());
  platform::http::ClientOptions options;
  // Keeps a proxy configured on the machine out of the loopback request.
  options.proxy = platform::http::ProxyMode::kNone;
  options.trust_anchor_file = pki->ca_file();
  ChecksFixture f;
  f.checks.fetch_trace_page = [&] { return fetch_trace_body(page.url("/cdn-cgi/trace"), options); };
  f.status.replies = {status_reply(true, kDevice, 1, 1)};
  const AgentReply reply = run_task(run_egress(f.checks, *common::parse_ip("203.0.113.7")));
  EXPECT_EQ(write_envelope(reply),
            R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"egress_matched",)"
            R"("state":{"expectedIP":"203.0.113.7","final":)" +
                network(true, kDevice, 1, 1) + R"(,"initial":)" + network(true, kDevice, 1, 1) +
                R"(,"observedIP":"203.0.113.7","scope":"This HTTPS request only. Does not prove )"
                R"(other applications or country routing."},"error":null})");
  ASSERT_EQ(page.requests().size(), 1u);
  // Searching with rfind() from position 0 makes this a prefix test.
  EXPECT_EQ(page.requests()[0].rfind("GET /cdn-cgi/trace HTTP/1.1\r\n", 0), 0u);

  // A page with a certificate the client does not trust gives no address.
  platform::http::test_support::ScriptedServer untrusted(
      {platform::http::test_support::make_reply(200, "ip=203.0.113.7\n")},
      pki->self_signed_server());
  // This page would match by content, so only the rejected certificate explains the missing
  // address.
  ChecksFixture g;
  g.checks.fetch_trace_page = [&] { return fetch_trace_body(untrusted.url("/"), options); };
  g.status.replies = {status_reply(true, kDevice, 1, 1)};
  const AgentReply refused = run_task(run_egress(g.checks, *common::parse_ip("203.0.113.7")));
  EXPECT_EQ(refused.error->code, "not_verified");
  EXPECT_TRUE(refused.state.find("observedIP")->is_null());

  // Nothing listening.
  ChecksFixture h;
  h.checks.fetch_trace_page = [&] {
    return fetch_trace_body("https://127.0.0.1:1/cdn-cgi/trace", options);
  };
  h.status.replies = {status_reply(true, kDevice, 1, 1)};
  const AgentReply unreachable = run_task(run_egress(h.checks, *common::parse_ip("203.0.113.7")));
  EXPECT_EQ(unreachable.error->code, "not_verified");
  EXPECT_TRUE(unreachable.state.find("observedIP")->is_null());
}
#endif

}  // namespace
}  // namespace ovrim::cli
