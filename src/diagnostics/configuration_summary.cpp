/*
 * Builds a fresh object by testing one known key of the state at a time, so a key without a rule
 * here never reaches the result. Most values that fail their rule are left out silently, while a
 * few are replaced by a neutral word. Identifiers come last and only on request.
 */
#include "diagnostics/configuration_summary.hpp"

#include <algorithm>
#include <string_view>

#include "diagnostics/json_forms.hpp"
#include "diagnostics/record_tables.hpp"

namespace ovrim::diagnostics {
namespace json = common::json;
namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Tests the shape only: "2024-05" passes, "2024-5" fails on length. The length test must stay
// first, as it keeps the fixed indexes in bounds.
bool country_ranges_form(std::string_view t) {
  return t.size() == 7 && std::all_of(t.begin(), t.begin() + 4, ascii_digit) && t[4] == '-' &&
         ascii_digit(t[5]) && ascii_digit(t[6]);
}

bool os_version_form(std::string_view t) {
  return !t.empty() && t.size() <= kMaxOsVersionLength &&
         std::all_of(t.begin(), t.end(), [](char c) {
           return ascii_alnum(c) || std::string_view(" ()-._").find(c) != std::string_view::npos;
         });
}

}  // namespace

json::Value configuration_summary(const json::Value& state, bool include_identifiers) {
  JsonObject out;
  if (!state.is_object()) return out.take();
  // Gives null for a missing key and for a non-text value alike, so the rules below treat both as
  // absent.
  auto text = [&](std::string_view key) -> const json::Value* {
    const auto* v = state.find(key);
    return v && v->is_string() ? v : nullptr;
  };
  if (const auto* v = text("wireguardBackend"))
    out.set_string("wireguardBackend", allowed_backend(v->as_string()));
  if (const auto* v = text("activeTransport"))
    if (v->as_string() == "vless" || v->as_string() == "wireguard")
      out.set_string("activeTransport", v->as_string());
  // A flag may arrive as a boolean or as exactly "true" or "false"; "TRUE" or 1 leaves the key
  // out.
  for (std::string_view key :
       {"setupComplete", "helperInstalled", "approvalGranted", "updateRequired", "desiredConnected",
        "filteringEnabled", "countryRouting", "autoConnect", "killSwitch"}) {
    const auto* v = state.find(key);
    if (!v) continue;
    if (v->is_bool()) out.set_bool(key, v->as_bool());
    if (v->is_string() && (v->as_string() == "true" || v->as_string() == "false"))
      out.set_bool(key, v->as_string() == "true");
  }
  if (const auto* v = text("protocolMode"))
    if (v->as_string() == "wireguard" || v->as_string() == "vless" || v->as_string() == "auto")
      out.set_string("protocolMode", v->as_string());
  // A text that fails the word test becomes "unknown" instead of vanishing, which keeps it
  // distinct from a missing value.
  for (std::string_view key : {"phase", "setupState", "error"})
    if (const auto* v = text(key))
      out.set_string(key, is_token_word(v->as_string()) ? v->as_string() : "unknown");
  if (const auto* v = text("countryRanges"))
    if (country_ranges_form(v->as_string())) out.set_string("countryRanges", v->as_string());
  if (const auto* v = text("osVersion"))
    if (os_version_form(v->as_string())) out.set_string("osVersion", v->as_string());
  // An identifier over 512 bytes is dropped whole, not cut; an empty one is kept.
  if (include_identifiers)
    for (std::string_view key : {"subject", "username", "deviceID"})
      if (const auto* v = text(key))
        if (v->as_string().size() <= kMaxIdentifierBytes) out.set_string(key, v->as_string());
  return out.take();
}

}  // namespace ovrim::diagnostics
