/*
 * Exercises the connectivity probes without a network: scripted clients, a scripted lookup and a
 * manual clock stand behind them, and the JSON records are compared as text. The tests go from the
 * pure helpers (trace parsing, error words, elapsed time, URLs) through single probes to whole
 * runs on threads. FakeNet ties the later ones together: env() hands out callbacks that point back
 * into it, requests move its clock, and its logs show which clients were built and what they asked
 * for. Because of those pointers a FakeNet must outlive its environment and the probe threads that
 * use it.
 */
#include "features/connectivity_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "diagnostics/json_forms.hpp"

namespace ovrim::features::connectivity_checks_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records are compared as whole strings, so an extra, missing or reordered key fails a test just
// as a wrong value does.
std::string text(const common::json::Value& v) { return diagnostics::compact_json(v); }

TEST(TraceField, FirstQualifyingLineWins) {
  struct Case {
    std::string page;
    std::optional<std::string> loc;
  };
  // A line whose value does not qualify is passed over, not fatal: "loc=R-U" is skipped and the
  // next line gives "DE". Spaces and one carriage return before the newline are dropped, but a
  // second carriage return spoils the value. The prefix must open the line, so "xloc=RU" gives
  // nothing, and the one-letter value near the end is a Cyrillic character, which fails the ASCII
  // rule.
  for (const auto& c : std::vector<Case>{
           {"fl=1\nloc=RU\ncolo=DME\n", "RU"},
           {"loc=R-U\nloc=DE\n", "DE"},
           {"loc=\nloc= KZ \r\n", "KZ"},
           {"loc=ABCDE\n", std::nullopt},
           {"loc=ABCD", "ABCD"},
           {"xloc=RU\n", std::nullopt},
           {"loc=RU\r\r\n", std::nullopt},
           {"loc=Р\n", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(trace_field(c.page, "loc=", kTraceLocMax), c.loc) << c.page;
  }
  // The length limit is inclusive and an overlong value is refused, not cut: six characters pass,
  // seven give nothing.
  EXPECT_EQ(trace_field("colo=FRA123\n", "colo=", kTraceColoMax), std::string("FRA123"));
  EXPECT_EQ(trace_field("colo=FRA1234\n", "colo=", kTraceColoMax), std::nullopt);
}

TEST(ProbeErrors, ClassificationTable) {
  struct Case {
    ProbeFailure failure;
    std::string word;
  };
  using IO = IoErrorKind;
  // Builds causes that carry text but no system error kind, so the word can come only from the
  // text search or, failing that, from the stage.
  const auto texts = [](std::vector<std::string> t, ProbeStage stage = ProbeStage::kOther) {
    ProbeFailure f;
    f.stage = stage;
    for (auto& s : t) f.causes.push_back({std::nullopt, s});
    return f;
  };
  // The opposite of the above: one system error kind with an empty text, so the kind alone must
  // decide.
  const auto io = [](IO kind, ProbeStage stage = ProbeStage::kOther) {
    return ProbeFailure{false, stage, {{kind, {}}}};
  };
  // The first two rows show that a timeout outranks the rest: the flag wins over a refused
  // connection, and a timed-out kind is found even behind an outer cause with the text "x". The
  // last three rows have no matching cause, so the stage gives the word: connecting gives
  // "connectFailed", the body gives "readFailed" and any other stage here "requestFailed".
  std::vector<Case> cases{
      {ProbeFailure{true, ProbeStage::kConnect, {{IO::kConnectionRefused, {}}}}, "timeout"},
      {ProbeFailure{false, ProbeStage::kOther, {{std::nullopt, "x"}, {IO::kTimedOut, {}}}},
       "timeout"},
      {io(IO::kPermissionDenied), "permissionDenied"},
      {io(IO::kConnectionRefused), "connectionRefused"},
      {io(IO::kConnectionReset), "connectionReset"},
      {io(IO::kConnectionAborted), "connectionReset"},
      {io(IO::kHostUnreachable), "unreachable"},
      {io(IO::kNetworkUnreachable), "unreachable"},
      {io(IO::kAddrNotAvailable), "addrNotAvailable"},
      {io(IO::kUnexpectedEof), "connectionClosed"},
      {texts({"Failed to lookup address information"}), "dnsFailed"},
      {texts({"DNS error"}), "dnsFailed"},
      {texts({"Unexpected EOF during handshake"}), "connectionClosed"},
      {texts({"SSL routines: handshake failure"}), "tlsFailed"},
      {texts({"certificate verify failed"}), "tlsFailed"},
      {texts({"Host UNREACHABLE"}), "unreachable"},
      {texts({"Connection refused"}), "connectionRefused"},
      {texts({"Connection reset by peer"}), "connectionReset"},
      // The outermost cause that matches decides, a text before an inner system error.
      {ProbeFailure{false, ProbeStage::kOther, {{std::nullopt, "tls"}, {IO::kConnectionReset, {}}}},
       "tlsFailed"},
      {ProbeFailure{
           false, ProbeStage::kOther, {{std::nullopt, "nothing here"}, {IO::kConnectionReset, {}}}},
       "connectionReset"},
      // "dns" comes before "reset" in the search order within one text.
      {texts({"reset while asking dns"}), "dnsFailed"},
      {texts({"Couldn't connect to server"}, ProbeStage::kConnect), "connectFailed"},
      {texts({"Failure writing output"}, ProbeStage::kBody), "readFailed"},
      {texts({"weird"}), "requestFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_probe_error(c.failure), c.word) << c.word;
  }
}

TEST(ProbeTiming, WholeMillisecondsAndClockAnomalies) {
  // Starting an hour in keeps the reading one nanosecond before the start above zero.
  const common::Clock::MonotonicTime t0{std::chrono::hours(1)};
  // Part milliseconds are cut off, not rounded: 1,999,999 ns is one nanosecond short of 2 ms and
  // still counts as 1.
  EXPECT_EQ(elapsed_ms(t0, t0 + 1999999ns), 1u);
  EXPECT_EQ(elapsed_ms(t0, t0 + 2800ms), 2800u);
  // The result is unsigned, so a plain subtraction here would wrap to a huge number instead of 0.
  EXPECT_EQ(elapsed_ms(t0, t0 - 1ns), 0u);
}

TEST(ProbeTargets, TheDownloadAsksFor2048BytesWith1350LettersOfPadding) {
  const auto url = mtu_probe_url("https://speed.example");
  EXPECT_EQ(url, "https://speed.example/__down?bytes=2048&pad=" + std::string(1350, 'a'));
  const auto endpoints = default_connectivity_endpoints();
  for (const auto& u : {endpoints.cdn_trace_url, endpoints.resolver_trace_url,
                        endpoints.speed_url_base, endpoints.portal_url}) {
    EXPECT_TRUE(u.starts_with("https://")) << u;
  }
  EXPECT_EQ(endpoints.resolver_pin.port, 443);
  // A colon cannot occur in a dotted IPv4 address, so finding one is enough to tell the two
  // families apart.
  EXPECT_NE(endpoints.resolver_pin.address.find(':'), std::string::npos) << "an IPv6 address";
}

// A client that answers from a script and notes how it was built and used.
struct Script {
  // No status means that no response came at all; a status together with a failure means that the
  // response began and then broke off.
  std::optional<int> status;
  std::string body;
  std::optional<ProbeFailure> failure;
};

// Stands in for the network and for time. Set the script fields before the probes start: they are
// read under the mutex by the callbacks, while the tests write them without it.
struct FakeNet {
  std::mutex mutex;  // the probes run on threads of their own
  common::ManualClock clock;
  std::map<std::string, Script> by_url;
  std::vector<std::string> requests;
  std::vector<std::string> clients;
  bool init_fails = false;
  // When set, replaces the default answer of two IPv4 addresses and one IPv6 address.
  std::optional<common::Result<AddressCounts>> lookup;
  // How far a lookup or request moves the manual clock; this is where the "elapsedMs":120 in the
  // expected records comes from.
  std::chrono::milliseconds request_time = 120ms;
  std::optional<std::chrono::steady_clock::time_point> quiet_since;  // of the probe run's wait

  ProbeEnvironment env() {
    ProbeEnvironment e;
    e.endpoints = default_connectivity_endpoints();
    e.clock = &clock;
    e.resolve = [this](const std::string& host) -> common::Result<AddressCounts> {
      std::lock_guard lock(mutex);
      requests.push_back("lookup " + host);
      clock.advance(request_time);
      if (lookup) return *lookup;
      return AddressCounts{2, 1};
    };
    e.build_client =
        [this](const ProbeClientOptions& o) -> common::Result<std::unique_ptr<ProbeClient>> {
      // The log line is the family, then "http1", then the pin, and a part that does not apply is
      // left out, so a plain IPv4 client is just "v4".
      std::string line = o.family == ProbeFamily::kV4 ? "v4" : "v6";
      if (o.http1_only) line += " http1";
      if (o.pinned) {
        line += " pin " + o.pinned->host + ":" + std::to_string(o.pinned->port) + "=" +
                o.pinned->address;
      }
      std::lock_guard lock(mutex);
      // Noted before the failure check, so a client that fails to build is logged too. The clock
      // does not move here, so such a probe reports 0 ms.
      clients.push_back(line);
      if (init_fails) return common::make_error("clientInitFailed");
      struct Client : ProbeClient {
        FakeNet* net;
        explicit Client(FakeNet* n) : net(n) {}
        ProbeExchange request(std::string_view method, const std::string& url,
                              std::size_t cap) override {
          std::lock_guard lock(net->mutex);
          // Cutting the URL to 60 characters keeps the 1350 padding letters out of the log while
          // the method and the cap stay readable.
          net->requests.push_back(std::string(method) + " " + url.substr(0, 60) + " cap " +
                                  std::to_string(cap));
          net->clock.advance(net->request_time);
          // An unknown URL gets an empty script through operator[], which means no status, no body
          // and no failure instead of an error in the test.
          const auto& s = net->by_url[url];
          // The cap is applied here as the client's duty, so a 9000-byte body asked for with a cap
          // of 4096 reaches the probe as 4096 bytes.
          return ProbeExchange{s.status, s.body.substr(0, cap), s.failure};
        }
      };
      return std::unique_ptr<ProbeClient>(std::make_unique<Client>(this));
    };
    e.wait_until = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          common::Clock::MonotonicTime until) {
      // Real time passes only until the probes answer; then the clock moves to the deadline
      // if nothing came. The half second is measured on the real clock across wake-ups, so that
      // a wait that keeps waking early (as under Wine) cannot keep the clock from moving.
      const auto real_now = std::chrono::steady_clock::now();
      // The start of the quiet stretch is kept across calls: a wait that returns after 200 ms
      // leaves the next one only the remaining 300 ms.
      if (!quiet_since) quiet_since = real_now;
      cv.wait_until(lock, *quiet_since + 500ms);
      if (std::chrono::steady_clock::now() - *quiet_since >= 500ms) {
        quiet_since.reset();
        // A probe may already have pushed the clock past the deadline; the comparison keeps the
        // jump from being negative and moving time backwards.
        if (clock.monotonic_now() < until) clock.advance(until - clock.monotonic_now());
      }
    };
    return e;
  }
};

ProbeFailure refused() {
  return ProbeFailure{false, ProbeStage::kConnect, {{IoErrorKind::kConnectionRefused, {}}}};
}

TEST(Probes, MtuDownloadRecords) {
  FakeNet net;
  auto env = net.env();
  const auto url = mtu_probe_url(env.endpoints.speed_url_base);
  struct Case {
    Script script;
    std::string record;
  };
  // The body must reach the 2048 bytes asked for: 1000 is "bodyTruncated", 3000 passes, and 9000
  // is counted as the 4096 the cap lets through. A 503 with a full body still fails on its status.
  // In the last row 100 bytes arrived before the read broke off, yet the record counts 0 while
  // keeping the status.
  for (
      const auto& c : std::vector<Case>{
          {{200, std::string(1000, 'x'), {}},
           R"({"elapsedMs":120,"error":"bodyTruncated","httpStatus":200,"ok":false,"requestPadBytes":1350,"responseBytes":1000})"},
          {{200, std::string(3000, 'x'), {}},
           R"({"elapsedMs":120,"httpStatus":200,"ok":true,"requestPadBytes":1350,"responseBytes":3000})"},
          {{200, std::string(9000, 'x'), {}},
           R"({"elapsedMs":120,"httpStatus":200,"ok":true,"requestPadBytes":1350,"responseBytes":4096})"},
          {{204, std::string(3000, 'x'), {}},
           R"({"elapsedMs":120,"httpStatus":204,"ok":true,"requestPadBytes":1350,"responseBytes":3000})"},
          {{503, std::string(3000, 'x'), {}},
           R"({"elapsedMs":120,"error":"httpError","httpStatus":503,"ok":false,"requestPadBytes":1350,"responseBytes":3000})"},
          {{std::nullopt, {}, refused()},
           R"({"elapsedMs":120,"error":"connectionRefused","ok":false,"requestPadBytes":1350,"responseBytes":0})"},
          {{200, std::string(100, 'x'), ProbeFailure{false, ProbeStage::kBody, {}}},
           R"({"elapsedMs":120,"error":"readFailed","httpStatus":200,"ok":false,"requestPadBytes":1350,"responseBytes":0})"},
      }) {
    net.by_url[url] = c.script;
    EXPECT_EQ(text(mtu_probe(env)), c.record);
  }
  EXPECT_EQ(net.clients.front(), "v4 http1");
  EXPECT_THAT(net.requests.front(), ::testing::EndsWith("cap 4096"));
  // With no client there is no request, so the record has no "httpStatus" and the clock stands
  // still.
  net.init_fails = true;
  EXPECT_EQ(
      text(mtu_probe(env)),
      R"({"elapsedMs":0,"error":"clientInitFailed","ok":false,"requestPadBytes":1350,"responseBytes":0})");
}

TEST(Probes, SplitRouteAcceptsRedirectsAndReadsNoBody) {
  FakeNet net;
  auto env = net.env();
  // Any status from 200 to 399 shows that the site was reached; 199 and 404 lie outside that range
  // and become "httpError".
  for (const auto& [status, record] : std::vector<std::pair<int, std::string>>{
           {200, R"({"elapsedMs":120,"httpStatus":200,"ok":true})"},
           {301, R"({"elapsedMs":120,"httpStatus":301,"ok":true})"},
           {302, R"({"elapsedMs":120,"httpStatus":302,"ok":true})"},
           {399, R"({"elapsedMs":120,"httpStatus":399,"ok":true})"},
           {404, R"({"elapsedMs":120,"error":"httpError","httpStatus":404,"ok":false})"},
           {199, R"({"elapsedMs":120,"error":"httpError","httpStatus":199,"ok":false})"},
       }) {
    net.by_url[env.endpoints.portal_url] = Script{status, "", {}};
    EXPECT_EQ(text(split_route_probe(env)), record);
  }
  // HEAD with a cap of 0 asks for no body at all, and the client is not held to HTTP/1 as the
  // download's is.
  EXPECT_EQ(net.requests.front(), "HEAD " + env.endpoints.portal_url + " cap 0");
  EXPECT_EQ(net.clients.front(), "v4");
}

TEST(Probes, TracePagesAndTheirClients) {
  FakeNet net;
  auto env = net.env();
  net.by_url[env.endpoints.cdn_trace_url] = Script{200, "h=x\nloc=RU\ncolo=DME\n", {}};
  EXPECT_EQ(text(parse_trace_page(env, env.endpoints.cdn_trace_url, ProbeFamily::kV4, {})),
            R"({"colo":"DME","elapsedMs":120,"httpStatus":200,"loc":"RU","ok":true})");
  // Unusable fields become null and leave "ok" true, since the page itself was fetched. The two
  // raw bytes are not valid UTF-8 and must not reach the record.
  net.by_url[env.endpoints.cdn_trace_url] = Script{200, "loc=R-U\ncolo=\xff\xfe\n", {}};
  EXPECT_EQ(text(parse_trace_page(env, env.endpoints.cdn_trace_url, ProbeFamily::kV4, {})),
            R"({"colo":null,"elapsedMs":120,"httpStatus":200,"loc":null,"ok":true})");
  // On an error status the page is not parsed into the record: "loc" is absent although the body
  // holds a good value.
  net.by_url[env.endpoints.cdn_trace_url] = Script{500, "loc=RU\n", {}};
  EXPECT_EQ(text(parse_trace_page(env, env.endpoints.cdn_trace_url, ProbeFamily::kV4, {})),
            R"({"elapsedMs":120,"error":"httpError","httpStatus":500,"ok":false})");
  net.by_url[env.endpoints.cdn_trace_url] =
      Script{std::nullopt, "", ProbeFailure{true, ProbeStage::kConnect, {}}};
  EXPECT_EQ(text(parse_trace_page(env, env.endpoints.cdn_trace_url, ProbeFamily::kV4, {})),
            R"({"elapsedMs":120,"error":"timeout","ok":false})");
  EXPECT_THAT(net.requests.front(), ::testing::EndsWith("cap 8192"));
}

TEST(Probes, TheLookupCountsWhatTheResolverReturned) {
  FakeNet net;
  auto env = net.env();
  EXPECT_EQ(text(dns_probe(env)), R"({"elapsedMs":120,"ipv4Count":2,"ipv6Count":1,"ok":true})");
  // A lookup that succeeds with no addresses is a failure with its own word, "empty", apart from a
  // lookup that returned an error.
  net.lookup = common::Result<AddressCounts>(AddressCounts{0, 0});
  EXPECT_EQ(text(dns_probe(env)),
            R"({"elapsedMs":120,"error":"empty","ipv4Count":0,"ipv6Count":0,"ok":false})");
  // The lookup's own error text is replaced by the fixed word "dnsFailed", so it does not leak
  // into the record.
  net.lookup = common::Result<AddressCounts>(common::make_error("whatever"));
  EXPECT_EQ(text(dns_probe(env)),
            R"({"elapsedMs":120,"error":"dnsFailed","ipv4Count":0,"ipv6Count":0,"ok":false})");
  EXPECT_THAT(net.requests, ::testing::Each("lookup www.cloudflare.com"));
}

TEST(ConnectivityRun, FiveProbesWithTheirOwnClients) {
  FakeNet net;
  auto env = net.env();
  // The probes share one clock while running at once, so with 120 ms each their elapsed times
  // would depend on thread timing.
  net.request_time = 0ms;
  const auto record = run_connectivity_checks(env);
  const auto* probes = record.find("probes");
  ASSERT_NE(probes, nullptr);
  std::vector<std::string> names;
  for (const auto& m : probes->as_object()) names.emplace_back(m.key_view());
  EXPECT_THAT(names, ElementsAre("dns", "httpsV4", "httpsV6", "mtuPayload", "splitRoute"));
  EXPECT_TRUE(record.find("completed")->as_bool());
  EXPECT_EQ(record.find("error"), nullptr);
  // Nothing scripted: no response and no failure named by the client.
  EXPECT_EQ(diagnostics::compact_json(*probes->find("splitRoute")),
            R"({"elapsedMs":0,"error":"requestFailed","ok":false})");
  // The threads build their clients in no fixed order, so the log is sorted first. There are four
  // clients for five probes because the lookup needs none.
  std::sort(net.clients.begin(), net.clients.end());
  EXPECT_THAT(net.clients, ElementsAre("v4", "v4", "v4 http1",
                                       "v6 pin one.one.one.one:443=2606:4700:4700::1111"));
}

// Probes that answer at set times of the injected clock, or never.
TEST(ConnectivityRun, AStalledProbeTimesOutAtItsBudgetWhileTheOthersKeepTheirResults) {
  FakeNet net;
  auto env = net.env();
  std::promise<void> release;
  std::promise<bool> seen_stop;
  // A shared future can be copied, which the lambda needs to fit into a std::function.
  auto released = release.get_future().share();
  std::vector<NamedProbe> probes;
  probes.push_back({"quick", [](auto) { return *common::json::parse(R"({"ok":true})"); }});
  probes.push_back({"stalled", [released, &seen_stop](auto stop) {
                      released.wait();  // until the test lets go
                      seen_stop.set_value(stop->load());
                      return *common::json::parse(R"({"ok":true,"late":true})");
                    }});
  const auto record = run_probes(env, std::move(probes));
  // Released only after the record is made, so the late answer has no way into it.
  release.set_value();
  // Getting the value also waits for the stalled thread to read its stop flag and report it,
  // before the promises it uses go out of scope.
  EXPECT_TRUE(seen_stop.get_future().get()) << "told to stop when its budget ended";
  // The run counts as completed although one probe timed out: the stalled one gets a record of its
  // own at 2800 ms, still inside the outer 3200 ms.
  EXPECT_EQ(
      text(record),
      R"({"completed":true,"elapsedMs":2800,"probes":{"quick":{"ok":true},"stalled":{"elapsedMs":2800,"error":"timeout","ok":false}},"schemaVersion":1})");
}

TEST(ConnectivityRun, NotAllFinishedWithinTheOuterBudgetDiscardsEveryResult) {
  FakeNet net;
  auto env = net.env();
  std::vector<NamedProbe> probes;
  probes.push_back({"quick", [](auto) { return *common::json::parse(R"({"ok":true})"); }});
  // The clock passes the outer budget before this one's answer is looked at.
  probes.push_back({"slow", [&net](auto) {
                      net.clock.advance(3200ms);
                      return *common::json::parse(R"({"ok":true})");
                    }});
  // The quick probe had an answer, but once the outer budget is gone "probes" is emptied as a
  // whole, so a reader does not take part of a run for all of it.
  EXPECT_EQ(
      text(run_probes(env, std::move(probes))),
      R"({"completed":false,"elapsedMs":3200,"error":"budgetExceeded","probes":{},"schemaVersion":1})");
}

}  // namespace
}  // namespace ovrim::features::connectivity_checks_test
