/*
 * Runs the egress step on small JSON states and raw probe results, then reads back the entry it
 * wrote. One test walks the verdict order case by case, another follows a deliberately malformed
 * result through the bounds, the serialised text, the record and a second run, and the last calls
 * the two public helpers directly. Going through the whole step means that verdict cases also
 * cover sanitising and the reading of flags from the state.
 */
#include "diagnostics/egress_report.hpp"

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::egress_report_test {
namespace {

namespace json = common::json;

// Bad JSON is reported as a failure with its text, and a default value lets the test continue.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// Runs the step over a state and a raw egress object; returns the report.
json::Value report_for(std::string_view state, std::string_view egress,
                       ExportInput* keep = nullptr) {
  // Starts from an input without entries, so the report must be the last one.
  ExportInput input;
  input.state = parse(state);
  build_egress_report(input, parse(egress));
  // Hands the whole input to callers that also check the record or run the step again.
  if (keep) *keep = input;
  const auto& last = input.entries.back();
  EXPECT_EQ(last.name, "egress-check.json");
  return parse(last.bytes);
}

// Builds a completed result with all five probes. The 600 ms on IPv6 lies above the 500 ms
// fast-reject limit, so a failed IPv6 probe leads to ipv6Unavailable, not healthyIpv4Only. Cases
// that need an error, a count or another time write their JSON by hand.
std::string probes(bool dns, bool v4, bool v6, bool mtu, bool split) {
  auto ok = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return R"({"completed":true,"probes":{"dns":{"ok":)" + ok(dns) + R"(},"httpsV4":{"ok":)" +
         ok(v4) + R"(},"httpsV6":{"ok":)" + ok(v6) + R"(,"elapsedMs":600},"mtuPayload":{"ok":)" +
         ok(mtu) + R"(},"splitRoute":{"ok":)" + ok(split) + "}}}";
}

TEST(EgressReportTest, VerdictTable) {
  // The start of the sentence is compared as well as the code, because one code can have several
  // sentences, such as splitRouteFailed with routing on or unknown.
  struct Case {
    const char* state;
    std::string egress;
    const char* code;
    const char* sentence_start;
  };
  const char* on = R"({"phase":"connected","countryRouting":true})";
  const char* off = R"({"phase":"connected","countryRouting":false})";
  // Has no routing flag, so routing is unknown, and the helper's true must win over the phase
  // "failed".
  const char* unknown_routing = R"({"observedHelper":{"connected":true},"phase":"failed"})";
  // The reverse conflict: the helper's false must win over the phase "connected".
  const char* down = R"({"observedHelper":{"connected":false},"phase":"connected"})";
  // Rows roughly follow the order of the tests in egress_verdict. Among the edges are a timeout
  // recorded at only 10 ms, which must not pass for a fast reject, and 499 ms, the last value that
  // does. An empty state leaves the VPN unknown and must give the disconnected verdicts.
  const Case cases[] = {
      {on, R"({"completed":false,"probes":{"dns":{"ok":true}}})", "egressBudgetExceeded",
       "User-session"},
      {on, R"({"completed":true})", "dnsFailed", "VPN connected, but DNS"},
      {"{}", R"({"completed":true})", "disconnectedOfflineOrBlocked", "VPN disconnected (or"},
      {on, probes(false, true, true, true, true), "dnsFailedTunnelReachable",
       "VPN connected: OS DNS"},
      {on, probes(true, false, true, true, true), "ipv4DataPlaneFailed", "VPN connected and DNS"},
      {on, probes(true, true, true, false, true), "mtuBlackholeSuspected",
       "VPN connected and small"},
      {unknown_routing, probes(true, true, true, true, false), "splitRouteFailed",
       "VPN connected and VPN IPv4/MTU egress works, but the split-route check failed (country "
       "routing state unknown"},
      {on, probes(true, true, true, true, false), "splitRouteFailed",
       "VPN connected and VPN IPv4/MTU egress works, but physical"},
      {on, probes(true, true, true, true, true), "healthyDualStack",
       "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, ~1350 B MTU payload, and "
       "split-route"},
      {off, probes(true, true, true, true, false), "healthyDualStack",
       "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, and ~1350 B MTU payload "
       "checks succeeded (country"},
      {off, probes(true, true, false, true, false), "ipv6Unavailable",
       "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed; public IPv6 HTTPS is "
       "unavailable (country"},
      {on, probes(true, true, false, true, true), "ipv6Unavailable",
       "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 "
       "HTTPS is unavailable."},
      {on, R"({"completed":true,"probes":{"dns":{"ok":true,"ipv6Count":0},"httpsV4":{"ok":true},
          "httpsV6":{"ok":false,"error":"timeout","elapsedMs":10},"mtuPayload":{"ok":true},"splitRoute":{"ok":true}}})",
       "ipv6TimedOut",
       "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed, but"},
      {on, R"({"completed":true,"probes":{"dns":{"ok":true},"httpsV4":{"ok":true},
          "httpsV6":{"ok":false,"error":"connectFailed","elapsedMs":300},"mtuPayload":{"ok":true},"splitRoute":{"ok":true}}})",
       "healthyIpv4Only",
       "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 "
       "was fast-rejected (consistent"},
      {off, R"({"completed":true,"probes":{"dns":{"ok":true},"httpsV4":{"ok":true},
          "httpsV6":{"ok":false,"error":"timeout"},"mtuPayload":{"ok":true},"splitRoute":{"ok":false}}})",
       "ipv6TimedOut",
       "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed, but public IPv6 HTTPS timed "
       "out (country"},
      {off, R"({"completed":true,"probes":{"dns":{"ok":true},"httpsV4":{"ok":true},
          "httpsV6":{"ok":false,"elapsedMs":499},"mtuPayload":{"ok":true}}})",
       "healthyIpv4Only",
       "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed; public IPv6 was "
       "fast-rejected (country"},
      {down, probes(true, true, true, false, true), "disconnectedMtuFailed",
       "VPN disconnected: basic"},
      {"{}", probes(true, true, true, true, false), "disconnectedHealthy",
       "VPN disconnected: direct IPv4 HTTPS, public"},
      {down, probes(true, true, false, true, true), "disconnectedIpv4Only",
       "VPN disconnected: direct IPv4 HTTPS, DNS"},
  };
  for (const auto& c : cases) {
    const auto report = report_for(c.state, c.egress);
    EXPECT_EQ(report.find("verdictCode")->as_string(), c.code) << c.egress;
    // Each prefix runs far enough to tell apart the sentences that share its code.
    EXPECT_TRUE(report.find("verdict")->as_string().starts_with(c.sentence_start))
        << report.find("verdict")->as_string();
  }
}

TEST(EgressReportTest, ReportBytesRecordAndReplacement) {
  ExportInput input;
  // Nearly every member breaks a rule: numbers over their cap, negative or fractional, words that
  // are too long or hold a hyphen, a text in place of a boolean, and an unlisted probe.
  const auto report = report_for(
      R"({"phase":"connected","countryRouting":true})",
      R"({"completed":true,"elapsedMs":90000,"error":"Timeout","schemaVersion":9,"probes":{
        "dns":{"ok":true,"ipv4Count":300,"ipv6Count":1.5,"elapsedMs":-3,"error":7},
        "httpsV4":{"ok":true,"httpStatus":1000,"loc":"DE-1","colo":"FRANKF","elapsedMs":20},
        "httpsV6":{"ok":"true","httpStatus":999,"loc":"ABCDE","colo":"FRANKFU","error":"timeout"},
        "mtuPayload":{"ok":true,"requestPadBytes":20000,"responseBytes":70000,"httpStatus":200},
        "splitRoute":{"ok":true,"httpStatus":204},"extra":{"ok":true}}})",
      &input);
  // The count 300 is capped to 256, while 1.5 and -3 become 0. Status 1000 is dropped but 999
  // kept. "DE-1", "ABCDE" and "FRANKFU" vanish while the six-letter "FRANKF" stays, the text
  // "true" reads as false, and the numeric error 7 leaves no member.
  EXPECT_EQ(compact_json(*report.find("probes")),
            R"({"dns":{"elapsedMs":0,"ipv4Count":256,"ipv6Count":0,"ok":true},)"
            R"("httpsV4":{"colo":"FRANKF","elapsedMs":20,"ok":true},)"
            R"("httpsV6":{"elapsedMs":0,"error":"timeout","httpStatus":999,"ok":false},)"
            R"("mtuPayload":{"elapsedMs":0,"httpStatus":200,"ok":true,"requestPadBytes":16384,)"
            R"("responseBytes":65536},"splitRoute":{"elapsedMs":0,"httpStatus":204,"ok":true}})");
  // The capital letter in "Timeout" misses the exact match.
  EXPECT_EQ(compact_json(*report.find("error")), R"("unknown")");
  // 90000 is capped to the 60000 limit.
  EXPECT_EQ(compact_json(*report.find("elapsedMs")), "60000");
  EXPECT_EQ(compact_json(*report.find("vpnConnected")), "true");
  EXPECT_EQ(compact_json(*report.find("countryRoutingEnabled")), "true");
  const auto bytes = input.entries.back().bytes;
  EXPECT_TRUE(bytes.starts_with("{\n  \"completed\": true,\n  \"countryRoutingEnabled\": true,\n"));
  // DNS, IPv4, MTU and the split route pass, so the IPv6 error "timeout" decides the code. There
  // is no newline after the closing brace.
  EXPECT_TRUE(bytes.ends_with("\"verdictCode\": \"ipv6TimedOut\",\n  \"vpnConnected\": true\n}"));
  // The recorded size must equal the length of the stored text, so it is computed here and not
  // written as a constant.
  EXPECT_EQ(compact_json(*input.collection.find("egressCheck")),
            R"({"bytes":)" + std::to_string(bytes.size()) +
                R"(,"elapsedMs":60000,"status":"collected","verdictCode":"ipv6TimedOut"})");

  // Puts a foreign entry in front of the existing report. The second run must replace the report
  // and leave the other entry alone, hence two entries and not three.
  input.entries.insert(input.entries.begin(), ExportEntry{"dns.json", "{}"});
  build_egress_report(input, parse(R"({"completed":false,"error":3})"));
  ASSERT_EQ(input.entries.size(), 2u);
  EXPECT_EQ(input.entries[0].name, "dns.json");
  EXPECT_EQ(input.entries[1].name, "egress-check.json");
  // The error 3 is no text, so the member is absent rather than "unknown".
  EXPECT_EQ(parse(input.entries[1].bytes).find("error"), nullptr);
  // The record of the first run said "collected", so this also shows that it was overwritten.
  EXPECT_EQ(input.collection.find("egressCheck")->find("status")->as_string(), "truncated");
}

TEST(EgressReportTest, ErrorCodesAndHttpsSummary) {
  const auto text = [](std::string_view s) {
    return json::Value::make_string(common::WipingString(s));
  };
  const auto allowed = text("connectionRefused");
  // Differs from the allowed word only in its first letter.
  const auto other = text("ConnectionRefused");
  const auto number = json::Value::make_unsigned(1);
  EXPECT_EQ(egress_error_code(&allowed), "connectionRefused");
  EXPECT_EQ(egress_error_code(&other), "unknown");
  // A non-text and a null pointer both give nothing, unlike an unlisted text.
  EXPECT_EQ(egress_error_code(&number), std::nullopt);
  EXPECT_EQ(egress_error_code(nullptr), std::nullopt);
  EXPECT_FALSE(https_probe_summary(parse("[]")));
  // An empty object is still a probe: it gets the two members that are written unconditionally,
  // and no others.
  EXPECT_EQ(compact_json(*https_probe_summary(parse("{}"))), R"({"elapsedMs":0,"ok":false})");
}

}  // namespace
}  // namespace ovrim::diagnostics::egress_report_test
