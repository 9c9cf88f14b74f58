/*
 * Builds the plain-text summary of a diagnostic export from JSON that may be incomplete.
 * summary_text writes a header and the status of each collected source, then finds two reports
 * among the entries by name, parses their bytes and hands them to attempts_text and egress_text.
 * Those pick values through small readers that replace a missing or wrongly typed member with a
 * fallback word, 0 or -1, so a gap in a report blurs or shortens the text instead of stopping it.
 * The line helpers append to the caller's string and end what they add with a newline.
 */
#include "diagnostics/summary_text.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "connection/config/adapter_kind.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

// The leading newline leaves a blank line after the last section, since the parts before it end in
// a newline.
constexpr std::string_view kClosingNote =
    "\n"
    "connection-attempts.json groups retained Windows attempts and names the last observed "
    "boundary. Missing evidence does not prove a filter or gateway fault.\n"
    "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS evidence does "
    "not rule out a crash.\n"
    "Includes account/device identifiers and network configuration. No credentials, profiles, "
    "browsing traffic, raw memory dumps or support-message text.\n"
    "Attach this ZIP to support yourself. Expanded evidence is not uploaded automatically. Delete "
    "the ZIP when no longer needed.\n";

// The text at `key`, or nullptr when absent or not a text.
const std::string_view* text_at(const json::Value& object, std::string_view key,
                                std::string_view& storage) {
  const auto* v = member_of(object, key);
  if (!v || !v->is_string()) return nullptr;
  // The result points at storage, not into the object, so a second call with the same storage
  // changes what the first result shows; callers copy the text before that.
  storage = v->as_string();
  return &storage;
}

std::string text_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  std::string_view storage;
  const auto* t = text_at(object, key, storage);
  return std::string(t ? *t : fallback);
}

std::string unsigned_text_at(const json::Value& object, std::string_view key) {
  const auto* v = member_of(object, key);
  // A member that is absent or not unsigned prints as 0, so a 0 in the summary can also mean that
  // nothing was recorded.
  return std::to_string(v && v->is_unsigned() ? v->as_unsigned() : 0);
}

// "true" / "false" / anything else, as 1 / 0 / -1.
int flag_at(const json::Value& object, std::string_view key) {
  const auto* v = member_of(object, key);
  if (!v || !v->is_bool()) return -1;
  return v->as_bool() ? 1 : 0;
}

std::string os_code_suffix(const json::Value& failure) {
  const auto* code = member_of(failure, "osCode");
  if (!code) return {};
  // Unsigned and negative numbers are told apart by type, so both need a branch: 5 gives "; OS
  // code 5" and -5 gives "; OS code -5". Other types add nothing.
  if (code->is_unsigned()) return "; OS code " + std::to_string(code->as_unsigned());
  if (code->type() == json::Type::Negative)
    return "; OS code " + std::to_string(code->as_negative());
  return {};
}

// The stage of a failure object, or nullptr.
bool failure_stage(const json::Value* failure, std::string& stage) {
  // stage is written only on success, and true also means that failure is not null, which lets
  // callers dereference it for the OS code.
  if (!failure || !failure->is_object()) return false;
  const auto* s = failure->find("stage");
  if (!s || !s->is_string()) return false;
  stage = std::string(s->as_string());
  return true;
}

std::string ipv6_mode(const json::Value& attempt) {
  std::string mode;
  const auto* events = member_of(attempt, "events");
  if (!events || !events->is_array()) return mode;
  for (const auto& event : events->as_array()) {
    const auto* stage = member_of(event, "stage");
    if (!stage || !stage->is_string()) continue;
    const auto s = stage->as_string();
    // There is no early exit, so the last matching event decides: ipv6Ready followed by
    // ipv6Degraded reports the degraded mode. With no such event the result is empty and the
    // caller drops the line.
    if (s == "ipv6Ready") mode = "dual-stack (verified)";
    if (s == "ipv6Fallback") mode = "IPv4-only fallback";
    if (s == "ipv6Degraded") mode = "dual-stack (mid-session IPv6 degraded)";
  }
  return mode;
}

void backend_attempt_lines(const json::Value& entry, std::string& out) {
  const auto* number = member_of(entry, "attempt");
  out += "  Attempt ";
  out += number ? compact_json(*number) : std::string("null");
  out += ": " + backend_display_name(member_of(entry, "backend"));
  out += " \xE2\x80\x94 " + text_or(entry, "outcome", "unfinished");
  std::string_view error;
  if (text_at(entry, "error", error)) out += " (" + std::string(error) + ")";
  out += '\n';
  std::string stage;
  const auto* failure = member_of(entry, "firstFailure");
  if (failure_stage(failure, stage))
    out += "    First observed failure: " + stage + os_code_suffix(*failure) + "\n";
}

std::string probe_error(const json::Value& probe) { return text_or(probe, "error", "unknown"); }
// Only a true "ok" passes; a missing or non-boolean one counts as failed.
bool probe_passed(const json::Value& probe) { return flag_at(probe, "ok") == 1; }

void dns_line(const json::Value& probe, std::string& out) {
  if (probe_passed(probe))
    out += "  DNS: ok (A=" + unsigned_text_at(probe, "ipv4Count") +
           ", AAAA=" + unsigned_text_at(probe, "ipv6Count") + ", " +
           unsigned_text_at(probe, "elapsedMs") + " ms)\n";
  else
    out += "  DNS: failed (" + probe_error(probe) + ", " + unsigned_text_at(probe, "elapsedMs") +
           " ms)\n";
}

void https_line(std::string_view label, const json::Value& probe, std::string& out) {
  out += "  " + std::string(label);
  if (!probe_passed(probe)) {
    out +=
        ": failed (" + probe_error(probe) + ", " + unsigned_text_at(probe, "elapsedMs") + " ms)\n";
    return;
  }
  // Optional parts are joined only when present, and the time comes last: status 200 and colo
  // "FRA" with 85 ms give "HTTP 200, colo=FRA, 85 ms", while no optional part gives just "85 ms".
  std::string details;
  const auto* status = member_of(probe, "httpStatus");
  if (status && status->is_unsigned()) details += "HTTP " + std::to_string(status->as_unsigned());
  std::string_view text;
  for (std::string_view key : {"loc", "colo"}) {
    if (!text_at(probe, key, text)) continue;
    if (!details.empty()) details += ", ";
    details += std::string(key) + "=" + std::string(text);
  }
  if (!details.empty()) details += ", ";
  details += unsigned_text_at(probe, "elapsedMs") + " ms";
  out += ": ok (" + details + ")\n";
}

void mtu_line(const json::Value& probe, std::string& out) {
  // Shared ending of both outcomes; it opens with the unit of the pad size printed just before it.
  const auto tail = " B, rx=" + unsigned_text_at(probe, "responseBytes") + " B, " +
                    unsigned_text_at(probe, "elapsedMs") + " ms)\n";
  if (probe_passed(probe))
    out += "  MTU (~1350 B): ok (HTTP " + unsigned_text_at(probe, "httpStatus") +
           ", pad=" + unsigned_text_at(probe, "requestPadBytes") + tail;
  else
    out += "  MTU (~1350 B): failed (" + probe_error(probe) +
           ", pad=" + unsigned_text_at(probe, "requestPadBytes") + tail;
}

std::string split_route_label(int vpn, int country) {
  // A disconnected VPN decides alone, whatever the country flag. With the VPN connected, the
  // country flag must be known too; otherwise the plain label is used, which claims no path.
  if (vpn == 0) return "Split-route (direct; VPN disconnected)";
  if (vpn == 1 && country == 1) return "Split-route (physical)";
  if (vpn == 1 && country == 0) return "Split-route (via VPN; country routing off)";
  return "Split-route";
}

}  // namespace

std::string backend_display_name(const json::Value* backend) {
  // A null pointer, a value that is not text and an unknown token all read the same in the
  // summary.
  if (!backend || !backend->is_string()) return "not recorded";
  const auto name = backend->as_string();
  if (name == connection::kEngineBackendToken) return "Velmora engine / engine WireGuard";
  if (name == connection::kLegacyBackendToken) return "user-space WireGuard 20210424 / Wintun 0.14";
  if (name == "wireguard-nt") return "WireGuardNT 1.1";
  return "not recorded";
}

std::string attempts_text(const json::Value& report) {
  const auto* attempts = member_of(report, "attempts");
  if (!attempts || !attempts->is_array() || attempts->as_array().empty()) return {};
  // Takes the last element as the latest, so the report must list attempts oldest first. The
  // emptiness check above is what makes back() valid.
  const auto& latest = attempts->as_array().back();
  std::string out = "\nLatest connection outcome: " + text_or(latest, "outcome", "unknown") + "\n";
  out +=
      "Connected WireGuard backend: " + backend_display_name(member_of(latest, "selectedBackend")) +
      "\n";
  const auto mode = ipv6_mode(latest);
  if (!mode.empty()) out += "IPv6 mode: " + mode + "\n";
  const auto* backends = member_of(latest, "backendAttempts");
  const bool has_backends = backends && backends->is_array() && !backends->as_array().empty();
  // Backend entries carry their own failure lines, so the attempt's own firstFailure is used only
  // when there are none.
  if (has_backends) {
    for (const auto& entry : backends->as_array()) backend_attempt_lines(entry, out);
    return out;
  }
  std::string stage;
  const auto* failure = member_of(latest, "firstFailure");
  if (failure_stage(failure, stage))
    out += "First observed failure: " + stage + os_code_suffix(*failure) + "\n";
  return out;
}

std::string egress_text(const json::Value& report) {
  // Each flag is 1, 0 or -1, which keeps unknown apart from off. An empty object reads as VPN
  // state unknown, country routing unknown, 0 ms and verdict unavailable.
  const int vpn = flag_at(report, "vpnConnected");
  const int country = flag_at(report, "countryRoutingEnabled");
  std::string out = "\nUser-session egress check (";
  out += vpn == 1 ? "VPN connected" : vpn == 0 ? "VPN disconnected" : "VPN state unknown";
  out += "; country routing: ";
  out += country == 1 ? "on" : country == 0 ? "off" : "unknown";
  out += "; " + unsigned_text_at(report, "elapsedMs") + " ms):\n";
  out += "Verdict: " + text_or(report, "verdict", "unavailable") + "\n";
  const auto* probes = member_of(report, "probes");
  if (!probes || !probes->is_object()) return out;
  // A probe that is absent or not an object gets no line at all, rather than a failed one. The
  // order of the calls below sets the order of the lines.
  auto probe = [&](std::string_view key) -> const json::Value* {
    const auto* p = probes->find(key);
    return p && p->is_object() ? p : nullptr;
  };
  if (const auto* p = probe("dns")) dns_line(*p, out);
  if (const auto* p = probe("httpsV4")) https_line("IPv4 HTTPS", *p, out);
  if (const auto* p = probe("httpsV6")) https_line("Public IPv6 HTTPS", *p, out);
  if (const auto* p = probe("mtuPayload")) mtu_line(*p, out);
  if (const auto* p = probe("splitRoute")) {
    const auto label = split_route_label(vpn, country);
    if (probe_passed(*p))
      out += "  " + label + ": ok (HTTP " + unsigned_text_at(*p, "httpStatus") + ", " +
             unsigned_text_at(*p, "elapsedMs") + " ms)\n";
    else
      out += "  " + label + ": failed (" + probe_error(*p) + ", " +
             unsigned_text_at(*p, "elapsedMs") + " ms)\n";
  }
  return out;
}

std::string summary_text(const json::Value& collection, bool partial,
                         const std::vector<ExportEntry>& entries) {
  std::string out = "OvrimVPN diagnostic export\n";
  out += "Version: " + std::string(kAppVersion) + " / " + std::string(kPlatform) + " / " +
         std::string(kArchitecture) + "\n";
  // The caller decides partial; the statuses listed below do not affect it.
  out += partial ? "Collection: partial (see manifest.json)\n" : "Collection: complete\n";
  if (collection.is_object()) {
    std::vector<std::pair<std::string_view, std::string>> lines;
    for (const auto& m : collection.as_object())
      lines.emplace_back(m.key_view(), text_or(m.value, "status", "unavailable"));
    // Sorted by source name, so the text does not depend on the order of members in the object.
    std::sort(lines.begin(), lines.end());
    for (const auto& [source, status] : lines) out += std::string(source) + ": " + status + "\n";
  }
  auto section = [&](std::string_view name, std::string (*build)(const json::Value&)) {
    for (const auto& entry : entries) {
      if (entry.name != name) continue;
      // Only the first entry of that name is used. Bytes that do not parse add nothing and the
      // summary goes on; build returns its own string, so the text outlives parsed.
      auto parsed = json::parse(entry.bytes);
      if (parsed) out += build(*parsed);
      return;
    }
  };
  section("connection-attempts.json", &attempts_text);
  section("egress-check.json", &egress_text);
  out += kClosingNote;
  return out;
}

}  // namespace ovrim::diagnostics
