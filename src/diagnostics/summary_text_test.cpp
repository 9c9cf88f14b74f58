/*
 * Pins the exact wording of the export summary by comparing whole strings, so a changed space,
 * line feed or line order fails a test. Each case parses small JSON reports and passes them either
 * to the full summary or directly to one of its two section builders. The inputs deliberately mix
 * valid values with missing, null and wrongly typed ones, which fixes the fallback word or number
 * for each. The cases share only the parse helper and the closing text, so they can run in any
 * order.
 */
#include "diagnostics/summary_text.hpp"

#include <gtest/gtest.h>

namespace ovrim::diagnostics::summary_text_test {
namespace {

namespace json = common::json;

// A parse failure is recorded without ending the test, and a default value is returned so that the
// remaining expectations still run.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// Starts with a line feed because a blank line separates the closing from whatever section comes
// before it.
const std::string kClosing =
    "\n"
    "connection-attempts.json groups retained Windows attempts and names the last observed "
    "boundary. Missing evidence does not prove a filter or gateway fault.\n"
    "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS evidence does "
    "not rule out a crash.\n"
    "Includes account/device identifiers and network configuration. No credentials, profiles, "
    "browsing traffic, raw memory dumps or support-message text.\n"
    "Attach this ZIP to support yourself. Expanded evidence is not uploaded automatically. Delete "
    "the ZIP when no longer needed.\n";

TEST(SummaryTextTest, HeaderCollectionAndClosingOnly) {
  EXPECT_EQ(summary_text(parse("{}"), false, {}),
            "OvrimVPN diagnostic export\nVersion: 0.4.5 / windows / x86_64\nCollection: "
            "complete\n" +
                kClosing);
  // The input order is service, dns, client, Zeta, but the lines come out in byte order, capitals
  // first. A missing status (client) and a numeric one (Zeta) both read "unavailable".
  const auto collection = parse(R"({"service":{"status":"timeout"},"dns":{"status":"collected"},)"
                                R"("client":{"bytes":0},"Zeta":{"status":5}})");
  // The unparseable attempt report adds no section and no error text, while the egress report
  // after it is still shown.
  EXPECT_EQ(summary_text(collection, true,
                         {{"connection-attempts.json", "not json"},
                          {"egress-check.json", "{\"verdict\":\"ok\"}"}}),
            "OvrimVPN diagnostic export\nVersion: 0.4.5 / windows / x86_64\nCollection: partial "
            "(see manifest.json)\nZeta: unavailable\nclient: unavailable\ndns: collected\n"
            "service: timeout\n\nUser-session egress check (VPN state unknown; country routing: "
            "unknown; 0 ms):\nVerdict: ok\n" +
                kClosing);
}

TEST(SummaryTextTest, AttemptSectionWithBackendAttempts) {
  // The last attempt is the one described: "failed", not the earlier "connected". Its own
  // firstFailure stays out because back-end attempts exist, and the numeric stage 7 is passed
  // over.
  const auto report = parse(R"({"attempts":[{"outcome":"connected"},{
    "outcome":"failed","selectedBackend":"vless-reality",
    "events":[{"stage":"ipv6Ready"},{"stage":7},{"stage":"ipv6Degraded"}],
    "firstFailure":{"stage":"ignored"},
    "backendAttempts":[
      {"attempt":2,"backend":"wireguard-nt","outcome":"failed","error":"connectionTimedOut",
       "firstFailure":{"stage":"ntCreate","osCode":5}},
      {"backend":"wireguard-engine","outcome":null,"firstFailure":{"stage":"wgSend","osCode":null}},
      {"attempt":3,"backend":"wireguard-legacy","outcome":"connected",
       "firstFailure":{"stage":"wgBind","osCode":-10048}}]}]})");
  // The escapes are the UTF-8 bytes of an em dash. The space after them ends the last escape,
  // which would otherwise swallow the "f" of "failed" as a hex digit.
  EXPECT_EQ(attempts_text(report),
            "\nLatest connection outcome: failed\n"
            "Connected WireGuard backend: not recorded\n"
            "IPv6 mode: dual-stack (mid-session IPv6 degraded)\n"
            "  Attempt 2: WireGuardNT 1.1 \xE2\x80\x94 failed (connectionTimedOut)\n"
            "    First observed failure: ntCreate; OS code 5\n"
            "  Attempt null: Velmora engine / engine WireGuard \xE2\x80\x94 unfinished\n"
            "    First observed failure: wgSend\n"
            "  Attempt 3: user-space WireGuard 20210424 / Wintun 0.14 \xE2\x80\x94 connected\n"
            "    First observed failure: wgBind; OS code -10048\n");
}

TEST(SummaryTextTest, AttemptSectionFallsBackToAttemptFailure) {
  EXPECT_EQ(attempts_text(parse(R"({"attempts":[]})")), "");
  EXPECT_EQ(attempts_text(parse(R"({"attempts":{}})")), "");
  // With no back-end attempts, the attempt's own failure is printed, unindented. The fractional OS
  // code 1.5 is left out rather than rounded.
  EXPECT_EQ(attempts_text(parse(R"({"attempts":[{"outcome":3,"backendAttempts":[],
              "firstFailure":{"stage":"wgSend","osCode":1.5}}]})")),
            "\nLatest connection outcome: unknown\nConnected WireGuard backend: not recorded\n"
            "First observed failure: wgSend\n");
}

TEST(SummaryTextTest, EgressSectionEveryProbeForm) {
  // Probes are listed in reverse to show that the output order is fixed, not taken from the
  // report.
  const auto passed = parse(R"({"vpnConnected":true,"countryRoutingEnabled":true,"elapsedMs":812,
    "verdict":"ok","probes":{
      "splitRoute":{"ok":true,"httpStatus":204,"elapsedMs":40},
      "mtuPayload":{"ok":true,"httpStatus":200,"requestPadBytes":1350,"responseBytes":1400,"elapsedMs":90},
      "httpsV6":{"ok":true,"elapsedMs":30},
      "httpsV4":{"ok":true,"httpStatus":200,"loc":"DE","colo":"FRA","elapsedMs":55},
      "dns":{"ok":true,"ipv4Count":2,"ipv6Count":1,"elapsedMs":12}}})");
  EXPECT_EQ(egress_text(passed),
            "\nUser-session egress check (VPN connected; country routing: on; 812 ms):\n"
            "Verdict: ok\n"
            "  DNS: ok (A=2, AAAA=1, 12 ms)\n"
            "  IPv4 HTTPS: ok (HTTP 200, loc=DE, colo=FRA, 55 ms)\n"
            "  Public IPv6 HTTPS: ok (30 ms)\n"
            "  MTU (~1350 B): ok (HTTP 200, pad=1350 B, rx=1400 B, 90 ms)\n"
            "  Split-route (physical): ok (HTTP 204, 40 ms)\n");
  // The string "true" does not count as success, an elapsed time of -1 becomes 0, and a probe that
  // is an array gets no line.
  const auto failed = parse(R"({"vpnConnected":false,"countryRoutingEnabled":false,"verdict":1,
    "probes":{"dns":{"ok":"true","error":"timeout","elapsedMs":3000},
      "httpsV4":{"ok":false,"elapsedMs":-1},"httpsV6":[],
      "mtuPayload":{"ok":false,"error":"tls","requestPadBytes":1350,"elapsedMs":7},
      "splitRoute":{"ok":false,"error":"connect","elapsedMs":9}}})");
  EXPECT_EQ(egress_text(failed),
            "\nUser-session egress check (VPN disconnected; country routing: off; 0 ms):\n"
            "Verdict: unavailable\n"
            "  DNS: failed (timeout, 3000 ms)\n"
            "  IPv4 HTTPS: failed (unknown, 0 ms)\n"
            "  MTU (~1350 B): failed (tls, pad=1350 B, rx=0 B, 7 ms)\n"
            "  Split-route (direct; VPN disconnected): failed (connect, 9 ms)\n");
  struct Label {
    const char* flags;
    const char* label;
  };
  // A null or absent flag gives the bare label, so the route is named only when both flags are
  // known.
  for (const auto& c : {Label{R"("vpnConnected":true,"countryRoutingEnabled":false)",
                              "Split-route (via VPN; country routing off)"},
                        Label{R"("vpnConnected":null,"countryRoutingEnabled":true)", "Split-route"},
                        Label{R"("vpnConnected":true)", "Split-route"}}) {
    const auto text =
        egress_text(parse(std::string("{") + c.flags + R"(,"probes":{"splitRoute":{"ok":true}}})"));
    // The leading line feed and the ": ok" right after the label make this match a whole line, so
    // a longer label cannot pass for the bare one.
    EXPECT_NE(text.find(std::string("\n  ") + c.label + ": ok (HTTP 0, 0 ms)\n"), std::string::npos)
        << text;
  }
  // Unlike the attempt section, a report of the wrong type still yields a heading and a verdict.
  EXPECT_EQ(egress_text(parse("[]")),
            "\nUser-session egress check (VPN state unknown; country routing: unknown; 0 ms):\n"
            "Verdict: unavailable\n");
}

}  // namespace
}  // namespace ovrim::diagnostics::summary_text_test
