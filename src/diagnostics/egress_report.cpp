/*
 * Turns the raw result of the egress probes into a report entry and a short collection record.
 * Each known probe is first rebuilt from typed, bounded members, and the verdict is then computed
 * from those rebuilt probes together with the VPN and country routing flags read from the state.
 * The verdict therefore rests on the same values that the report shows. Serialisation comes before
 * the record, because the record states the size of the report.
 */
#include "diagnostics/egress_report.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

// Matching is exact and case-sensitive, so "Timeout" is not "timeout". ipv6_rule tests for
// "timeout", which has to stay in this list for its branch to be reachable from a report.
constexpr std::array<std::string_view, 17> kErrorCodes = {"empty",
                                                          "timeout",
                                                          "dnsFailed",
                                                          "tlsFailed",
                                                          "httpError",
                                                          "readFailed",
                                                          "unreachable",
                                                          "connectFailed",
                                                          "bodyTruncated",
                                                          "requestFailed",
                                                          "budgetExceeded",
                                                          "connectionReset",
                                                          "connectionClosed",
                                                          "permissionDenied",
                                                          "addrNotAvailable",
                                                          "clientInitFailed",
                                                          "connectionRefused"};

constexpr std::string_view kEgressScope =
    "bounded user-session direct-socket probes collected during manual export; no credentials or "
    "HTTP bodies retained";

// Only a real boolean true counts; a missing member, a number or the text "true" reads as false.
bool flag(const json::Value& object, std::string_view key) {
  const auto* v = member_of(object, key);
  return v && v->is_bool() && v->as_bool();
}
// Keeps "no usable number" apart from 0. A negative or fractional number gives nothing, just like
// a missing member.
std::optional<std::uint64_t> count(const json::Value& object, std::string_view key) {
  const auto* v = member_of(object, key);
  if (v && v->is_unsigned()) return v->as_unsigned();
  return std::nullopt;
}
// With a cap of 256, 300 becomes 256, while a missing value or -3 becomes 0. The result is
// therefore always a number that can be written.
std::uint64_t capped(const json::Value& object, std::string_view key, std::uint64_t cap) {
  return std::min(count(object, key).value_or(0), cap);
}
// Accepts one to max_length ASCII letters or digits. With a maximum of 4, "DE" passes, "DE-1"
// fails on the hyphen and "ABCDE" on its length.
bool word_form(const json::Value& object, std::string_view key, std::size_t max_length) {
  const auto* v = member_of(object, key);
  if (!v || !v->is_string()) return false;
  const auto t = v->as_string();
  return !t.empty() && t.size() <= max_length && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The flag and the time are written even when the raw probe lacks them, as false and 0. The error
// appears only if the raw one was a text.
void set_common(JsonObject& out, const json::Value& raw) {
  out.set_bool("ok", flag(raw, "ok"));
  out.set_unsigned("elapsedMs", capped(raw, "elapsedMs", kMaxProbeElapsedMs));
  if (auto code = egress_error_code(member_of(raw, "error"))) out.set_string("error", *code);
}
// A status over the limit is left out rather than capped, since a capped value would look like one
// that was received: 999 stays, 1000 disappears.
void set_status(JsonObject& out, const json::Value& raw) {
  const auto status = count(raw, "httpStatus");
  if (status && *status <= kMaxHttpStatus) out.set_unsigned("httpStatus", *status);
}

// Expects an object, which build_egress_report checks before the call. Members not named here or
// in the helpers are dropped.
json::Value sanitised_probe(std::string_view name, const json::Value& raw) {
  // The summary is empty only for a non-object, so the precondition above makes this dereference
  // valid.
  if (name == "httpsV4" || name == "httpsV6") return *https_probe_summary(raw);
  JsonObject out;
  set_common(out, raw);
  if (name == "dns") {
    out.set_unsigned("ipv4Count", capped(raw, "ipv4Count", kMaxDnsCount));
    out.set_unsigned("ipv6Count", capped(raw, "ipv6Count", kMaxDnsCount));
  }
  if (name == "mtuPayload") {
    out.set_unsigned("requestPadBytes", capped(raw, "requestPadBytes", kMaxRequestPadBytes));
    out.set_unsigned("responseBytes", capped(raw, "responseBytes", kMaxResponseBytes));
  }
  // The DNS probe carries address counts instead of an HTTP status.
  if (name != "dns") set_status(out, raw);
  return out.take();
}

// Maps a missing or non-boolean value to -1, so that "unknown" does not collapse into "off".
int three_valued(const json::Value* v) {
  if (!v || !v->is_bool()) return -1;
  return v->as_bool() ? 1 : 0;
}

// Explains a failed IPv6 probe once DNS, IPv4 and MTU have passed. egress_verdict has already
// returned for a failed split route with routing on or unknown, so split_ok is false here only
// when routing is off. That is why those sentences can say so.
EgressVerdict ipv6_rule(const json::Value& probes, bool split_ok) {
  const auto* https6 = member_of(probes, "httpsV6");
  const auto* dns = member_of(probes, "dns");
  const auto* error = https6 ? member_of(*https6, "error") : nullptr;
  // Timeout is tested before the speed rule, so a timed-out probe with 10 ms on record is still a
  // timeout. The error is read as a text without a kind check, which holds for sanitised probes.
  if (error && error->as_string() == "timeout")
    return split_ok ? EgressVerdict{"ipv6TimedOut",
                                    "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route "
                                    "checks passed, but public IPv6 HTTPS timed out (possible "
                                    "IPv6 blackhole)."}
                    : EgressVerdict{"ipv6TimedOut",
                                    "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks "
                                    "passed, but public IPv6 HTTPS timed out (country routing is "
                                    "off; split-route destination check failed via VPN)."};
  const auto v6count = dns ? count(*dns, "ipv6Count") : std::nullopt;
  const auto elapsed = https6 ? count(*https6, "elapsedMs") : std::nullopt;
  // Needs both no IPv6 addresses from DNS and a failure in under 500 ms. A count of 0 with 300 ms
  // gives healthyIpv4Only; with 500 or 600 ms, or with a count of 1, the result is
  // ipv6Unavailable. A missing number counts as 0.
  if (v6count.value_or(0) == 0 && elapsed.value_or(0) < kFastRejectMs)
    return split_ok ? EgressVerdict{"healthyIpv4Only",
                                    "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route "
                                    "checks passed; public IPv6 was fast-rejected (consistent "
                                    "with IPv4-only fallback)."}
                    : EgressVerdict{"healthyIpv4Only",
                                    "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks "
                                    "passed; public IPv6 was fast-rejected (country routing is "
                                    "off; split-route destination check failed via VPN)."};
  return split_ok ? EgressVerdict{"ipv6Unavailable",
                                  "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route "
                                  "checks passed; public IPv6 HTTPS is unavailable."}
                  : EgressVerdict{"ipv6Unavailable",
                                  "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks "
                                  "passed; public IPv6 HTTPS is unavailable (country routing is "
                                  "off; split-route destination check failed via VPN)."};
}

// Used when the split-route probe passed. The second sentence is for a failed one, which gets that
// far only with country routing off.
constexpr EgressVerdict kHealthyDualStackP = {
    "healthyDualStack",
    "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, ~1350 B MTU payload, and "
    "split-route checks all succeeded."};
constexpr EgressVerdict kHealthyDualStackF = {
    "healthyDualStack",
    "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, and ~1350 B MTU payload "
    "checks succeeded (country routing is off; split-route destination check failed via VPN)."};

}  // namespace

std::optional<std::string> egress_error_code(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto t = value->as_string();
  if (std::find(kErrorCodes.begin(), kErrorCodes.end(), t) != kErrorCodes.end())
    return std::string(t);
  return std::string("unknown");
}

// Public so that a single HTTPS probe can be reduced by the same rules as in the report.
std::optional<json::Value> https_probe_summary(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  JsonObject out;
  set_common(out, value);
  set_status(out, value);
  // The word test has already shown that the member exists and is a text, so find cannot return
  // null here.
  if (word_form(value, "loc", 4)) out.set_string("loc", value.find("loc")->as_string());
  if (word_form(value, "colo", 6)) out.set_string("colo", value.find("colo")->as_string());
  return out.take();
}

// Runs from the most basic check to the most specific, and the first failure decides: with DNS and
// MTU both failed, the verdict is about DNS. Reordering the tests would change the codes. Probes
// should be sanitised, because ipv6_rule relies on an error being a text. The returned views point
// at string literals and stay valid after the call.
EgressVerdict egress_verdict(bool completed, int vpn, int country, const json::Value& probes) {
  // Must come first: probes that never ran would otherwise read as failures and blame DNS or the
  // network.
  if (!completed)
    return {"egressBudgetExceeded",
            "User-session egress check exceeded its time budget before completing."};
  // A missing probe counts as failed.
  auto ok = [&](std::string_view name) {
    const auto* p = member_of(probes, name);
    return p && flag(*p, "ok");
  };
  const bool dns = ok("dns"), v4 = ok("httpsV4"), v6 = ok("httpsV6"), mtu = ok("mtuPayload"),
             split = ok("splitRoute");
  // Only a VPN known to be connected takes this branch; unknown shares the disconnected verdicts
  // below.
  if (vpn == 1) {
    // Direct IPv6 HTTPS working without DNS shows that traffic still flows, which narrows the
    // cause to name resolution.
    if (!dns)
      return v6 ? EgressVerdict{"dnsFailedTunnelReachable",
                                "VPN connected: OS DNS resolution failed from the user session "
                                "while direct IPv6 HTTPS succeeded (likely tunnel DNS or local "
                                "DNS filter issue)."}
                : EgressVerdict{"dnsFailed",
                                "VPN connected, but DNS resolution failed from the user session "
                                "(check tunnel DNS, WFP, or antivirus/firewall blocking "
                                "user-session apps)."};
    if (!v4)
      return {"ipv4DataPlaneFailed",
              "VPN connected and DNS resolved, but IPv4 HTTPS failed from the user session "
              "(possible tunnel data-plane break or antivirus/WFP blocking user-session apps)."};
    if (!mtu)
      return {"mtuBlackholeSuspected",
              "VPN connected and small IPv4 HTTPS succeeded, but the ~1350 B payload check "
              "failed (likely MTU/PMTUD blackhole)."};
    // Unknown and enabled routing share a code but not a sentence. With routing off (0) neither
    // test applies, so a failed split route is no failure there and only changes the wording of
    // the later verdicts.
    if (country == -1 && !split)
      return {"splitRouteFailed",
              "VPN connected and VPN IPv4/MTU egress works, but the split-route check failed "
              "(country routing state unknown; check physical split-route egress or destination "
              "reachability)."};
    if (country == 1 && !split)
      return {"splitRouteFailed",
              "VPN connected and VPN IPv4/MTU egress works, but physical split-route egress "
              "failed (check physical uplink, split-guard, or direct interface binding)."};
    if (v6) return split ? kHealthyDualStackP : kHealthyDualStackF;
    return ipv6_rule(probes, split);
  }
  // Neither country routing nor the split-route probe is consulted from here on. DNS and IPv4 are
  // judged together, so failing either one gives the same verdict.
  if (!(dns && v4))
    return {"disconnectedOfflineOrBlocked",
            "VPN disconnected (or state unknown), and direct user-session IPv4/DNS failed (host "
            "offline, stale route/DNS, or active kill-switch)."};
  if (!mtu)
    return {"disconnectedMtuFailed",
            "VPN disconnected: basic IPv4/DNS works, but the ~1350 B payload check failed on the "
            "physical network."};
  if (v6)
    return {"disconnectedHealthy",
            "VPN disconnected: direct IPv4 HTTPS, public IPv6 HTTPS, DNS, and ~1350 B MTU checks "
            "all succeeded."};
  return {"disconnectedIpv4Only",
          "VPN disconnected: direct IPv4 HTTPS, DNS, and ~1350 B MTU checks succeeded; public "
          "IPv6 is unavailable on this network."};
}

// Reads only the state and the raw probes, and writes the entry and the record. Running it again
// on the same input replaces both.
void build_egress_report(ExportInput& input, const json::Value& egress) {
  int vpn = -1;
  const auto* observed = member_of(input.state, "observedHelper");
  const auto* connected = observed ? member_of(*observed, "connected") : nullptr;
  // The observed helper outranks the phase: connected false with phase "connected" gives 0. The
  // phase is used only if the helper has no boolean, and any phase text other than "connected"
  // means 0. With neither, the VPN state stays unknown.
  if (connected && connected->is_bool()) {
    vpn = connected->as_bool() ? 1 : 0;
  } else if (const auto* phase = member_of(input.state, "phase"); phase && phase->is_string()) {
    vpn = phase->as_string() == "connected" ? 1 : 0;
  }
  const int country = three_valued(member_of(input.state, "countryRouting"));
  const bool completed = flag(egress, "completed");
  const auto elapsed = capped(egress, "elapsedMs", kMaxProbeElapsedMs);

  JsonObject probes;
  const auto* raw_probes = member_of(egress, "probes");
  // Fixed names act as the allowlist, so an additional raw probe is ignored. One that is missing
  // or no object is left out of the report, and the verdict then counts it as failed.
  for (std::string_view name : {"dns", "httpsV4", "httpsV6", "mtuPayload", "splitRoute"}) {
    const auto* raw = raw_probes ? member_of(*raw_probes, name) : nullptr;
    if (raw && raw->is_object()) probes.set(name, sanitised_probe(name, *raw));
  }
  // Taken out before the verdict, which needs the finished object, and moved into the report
  // afterwards.
  auto probes_value = probes.take();
  const auto verdict = egress_verdict(completed, vpn, country, probes_value);

  JsonObject report;
  report.set_bool("completed", completed);
  // Unknown becomes a default value instead of false, so the report does not claim that something
  // was off.
  auto tri = [](int v) { return v == -1 ? json::Value() : json::Value::make_bool(v == 1); };
  report.set("countryRoutingEnabled", tri(country));
  report.set_unsigned("elapsedMs", elapsed);
  if (auto code = egress_error_code(member_of(egress, "error"))) report.set_string("error", *code);
  report.set("probes", std::move(probes_value));
  report.set_unsigned("schemaVersion", 1);
  report.set_string("scope", kEgressScope);
  report.set_string("verdict", verdict.sentence);
  report.set_string("verdictCode", verdict.code);
  report.set("vpnConnected", tri(vpn));
  // The final text is needed before the record can state its length, and it is moved away only in
  // the last step.
  auto bytes = pretty_json(report.take());

  JsonObject record;
  record.set_unsigned("bytes", bytes.size());
  record.set_unsigned("elapsedMs", elapsed);
  // An unfinished check still produces a report; the status marks it as partial.
  record.set_string("status", completed ? kStatusCollected : kStatusTruncated);
  record.set_string("verdictCode", verdict.code);
  set_collection_record(input, "egressCheck", record.take());
  replace_entry(input, "egress-check.json", std::move(bytes));
}

}  // namespace ovrim::diagnostics
