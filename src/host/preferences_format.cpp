// The file form of the preferences: writing it, and reading a parsed document.
#include <array>
#include <cctype>

#include "host/json_tree.hpp"
#include "host/preferences.hpp"
#include "platform/ui_languages.hpp"

namespace ovrim::host {

namespace {

namespace json = common::json;
using common::Status;

// Shared by the key table and the array form's length check, so a seventh field needs this count,
// a key and a case in read_sites_field together.
constexpr std::size_t kSitesFieldCount = 6;

void write_list(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& item : list) w.string(item);
  w.end_array();
}

// An unset text is written as null instead of dropping its key, so the canonical file has the same
// keys whatever the record holds.
void write_optional_text(json::Writer& w, std::string_view key,
                         const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// Typed readers of one member value; each refuses null unless told otherwise.
Status read_bool(const json::Value& v, bool& out) {
  if (!v.is_bool()) return json_refusal("not a boolean");
  out = v.as_bool();
  return {};
}

Status read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return json_refusal("not a text");
  out = std::string(v.as_string());
  return {};
}

// The elements gather in a local list that is moved out only at the end. A refusal part way, as at
// the 1 in ["a",1], leaves `out` as it was.
Status read_list(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return json_refusal("not an array");
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return json_refusal("an element is not a text");
    list.emplace_back(item.as_string());
  }
  out = std::move(list);
  return {};
}

Status read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // emplace() makes the optional hold a text before the type is checked, so a refusal leaves an
  // empty text in it. read_preferences then returns the error and drops the whole record.
  return read_text(v, out.emplace());
}

// The match is exact and case-sensitive: "RU" or "en-US" is refused here, unlike in
// language_from_list, which takes system names.
Status read_language(const json::Value& v, Language& out) {
  if (v.is_string() && v.as_string() == "en") {
    out = Language::kEn;
  } else if (v.is_string() && v.as_string() == "ru") {
    out = Language::kRu;
  } else {
    return json_refusal("unknown language");
  }
  return {};
}

Status read_protocol_mode(const json::Value& v, ProtocolMode& out) {
  // Comparing with protocol_mode_name keeps reading and writing on one spelling. A new mode must
  // be added to this list and to that function's switch, whose default would otherwise write it as
  // "auto".
  for (auto mode : {ProtocolMode::kAuto, ProtocolMode::kVless, ProtocolMode::kWireguard}) {
    if (v.is_string() && v.as_string() == protocol_mode_name(mode)) {
      out = mode;
      return {};
    }
  }
  return json_refusal("unknown protocol mode");
}

// `index` is both the position in the array form and the place in kSitesKeys. The default case
// stands for index 5, and read_sites passes nothing beyond that.
Status read_sites_field(Sites& s, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      return read_bool(v, s.disabled);
    case 1:
      return read_list(v, s.veto);
    case 2:
      return read_list(v, s.managed);
    case 3:
      return read_list(v, s.managed_hosts);
    case 4:
      return read_json_count(v, s.revision);
    default:
      return read_json_count(v, s.fetched_at);
  }
}

// The order must match the cases of read_sites_field. Moving "veto" here alone would send its
// value to another field when the object form is read.
constexpr std::array<std::string_view, kSitesFieldCount> kSitesKeys{
    "disabled", "veto", "managed", "managedHosts", "revision", "fetchedAt"};

// An object (missing members take the defaults, unknown ones are ignored) or an array of the six
// values in order.
Status read_sites(const json::Value& v, Sites& out) {
  // Reading into a fresh Sites gives missing members their defaults and leaves `out` untouched
  // when a later field is refused.
  Sites sites;
  if (v.is_array()) {
    // Position is all that names a value in the array form, so five or seven values are refused
    // instead of being partly used.
    if (v.as_array().size() != kSitesFieldCount)
      return json_refusal("site preferences: wrong length");
    for (std::size_t i = 0; i < kSitesFieldCount; ++i) {
      if (auto s = read_sites_field(sites, i, v.as_array()[i]); !s) return s;
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < kSitesFieldCount; ++i) {
      if (const auto* member = last_member(v, kSitesKeys[i])) {
        if (auto s = read_sites_field(sites, i, *member); !s) return s;
      }
    }
  } else {
    return json_refusal("site preferences: not an object");
  }
  out = std::move(sites);
  return {};
}

// Reads the member `key` with `reader` when it is present.
template <class Reader, class Field>
Status read_member(const json::Value& object, std::string_view key, Reader&& reader, Field& field) {
  const auto* member = last_member(object, key);
  // An absent key is a success that leaves the field at the value the caller gave it, which is how
  // defaults survive. A key present with null still goes to the reader, which may refuse it.
  if (member == nullptr) return {};
  if (auto status = reader(*member, field); !status) {
    // Puts the key before the reader's detail, so "yes" under "autoConnect" is reported as
    // "autoConnect: not a boolean".
    return json_refusal(std::string(key) + ": " + status.error().detail);
  }
  return {};
}

}  // namespace

// These are the spellings read_language accepts, so a written file can be read back.
std::string_view language_name(Language language) {
  return language == Language::kRu ? "ru" : "en";
}

std::string_view protocol_mode_name(ProtocolMode mode) {
  switch (mode) {
    case ProtocolMode::kVless:
      return "vless";
    case ProtocolMode::kWireguard:
      return "wireguard";
    default:
      return "auto";
  }
}

Language language_from_list(const std::optional<std::vector<std::string>>& names) {
  if (!names) return Language::kEn;
  for (const auto& name : *names) {
    // Without a separator find_first_of gives npos and substr keeps the whole name, so "ru" and
    // "ru-RU" both yield "ru".
    std::string primary = name.substr(0, name.find_first_of("-_"));
    if (primary.empty()) continue;
    for (char& c : primary) {
      // Only ASCII letters are lowered, which keeps the result independent of the process locale:
      // "EN_us" gives "EN", then "en".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The list's order decides, not the order of these two tests: for "de-DE", "ru-RU" the first
    // name matches neither and the second returns Russian.
    if (primary == "ru") return Language::kRu;
    if (primary == "en") return Language::kEn;
  }
  return Language::kEn;
}

Language system_language() { return language_from_list(platform::preferred_ui_languages()); }

// Everything but the language comes from the member initialisers of Preferences, so changing one
// there changes what a missing key means on reading.
Preferences default_preferences(Language language) {
  Preferences p;
  p.language = language;
  return p;
}

Preferences default_preferences() { return default_preferences(system_language()); }

// Key order and spacing are part of the format, because load_preferences compares these bytes with
// the stored file. Any change here makes existing files differ and be rewritten at their next
// load.
common::SecretBytes preferences_json(const Preferences& p) {
  common::SecretBytes out;
  out.reserve(kInitialJsonBufferBytes);
  json::Writer w(out);
  w.begin_object();
  w.key("language").string(language_name(p.language));
  w.key("protocolMode").string(protocol_mode_name(p.protocol_mode));
  w.key("autoConnect").boolean(p.auto_connect);
  w.key("killSwitch").boolean(p.kill_switch);
  // Three states are kept apart: true, false and null for a record with no value set.
  w.key("desiredConnected");
  if (p.desired_connected) {
    w.boolean(*p.desired_connected);
  } else {
    w.null();
  }
  w.key("launchAtLogin").boolean(p.launch_at_login);
  w.key("pendingPromo").string(p.pending_promo);
  w.key("resumeAfterUpdate").boolean(p.resume_after_update);
  w.key("showTrafficSpeed").boolean(p.show_traffic_speed);
  w.key("countryRouting").boolean(p.country_routing);
  write_list(w, "sites", p.sites);
  w.key("sitePreferences").begin_object();
  w.key("disabled").boolean(p.site_preferences.disabled);
  write_list(w, "veto", p.site_preferences.veto);
  write_list(w, "managed", p.site_preferences.managed);
  write_list(w, "managedHosts", p.site_preferences.managed_hosts);
  w.key("revision").unsigned_integer(p.site_preferences.revision);
  w.key("fetchedAt").unsigned_integer(p.site_preferences.fetched_at);
  w.end_object();
  write_list(w, "hosts", p.hosts);
  write_list(w, "apps", p.apps);
  w.key("routingNotice").boolean(p.routing_notice);
  write_optional_text(w, "updateResultSeen", p.update_result_seen);
  write_optional_text(w, "autoUpdateAttemptedVersion", p.auto_update_attempted_version);
  // Both values are constant and carry nothing from the record. On reading, "countryRouting" above
  // already settles the routing, so migrate_country_routing stops before it looks at them.
  w.key("policySchema").unsigned_integer(kPolicySchema);
  w.key("policy").begin_object().key("rules").begin_array().end_array().end_object();
  w.end_object();
  return out;
}

// Lays the members found over a record of defaults. One refused member refuses the whole document;
// recover_preferences is the lenient counterpart.
common::Result<Preferences> read_preferences(const json::Value& v, Language language) {
  if (!v.is_object()) return json_refusal("preferences: not an object");
  Preferences p = default_preferences(language);
  // Presence alone counts: the two names together are refused even when their values agree.
  const bool old_name = last_member(v, "showSessionTime") != nullptr;
  if (old_name && last_member(v, "showTrafficSpeed") != nullptr) {
    return json_refusal("showTrafficSpeed given twice");
  }
  const auto optional_bool = [](const json::Value& m, std::optional<bool>& out) -> Status {
    if (m.is_null()) {
      out.reset();
      return {};
    }
    return read_bool(m, out.emplace());
  };
  Status status;
  // Keeps the first refusal only. The later members are still read, but their errors are dropped,
  // so with "autoConnect" and "sites" both wrong the error names "autoConnect".
  const auto step = [&status](Status s) {
    if (status && !s) status = std::move(s);
  };
  step(read_member(v, "language", read_language, p.language));
  step(read_member(v, "protocolMode", read_protocol_mode, p.protocol_mode));
  step(read_member(v, "autoConnect", read_bool, p.auto_connect));
  step(read_member(v, "killSwitch", read_bool, p.kill_switch));
  step(read_member(v, "desiredConnected", optional_bool, p.desired_connected));
  step(read_member(v, "launchAtLogin", read_bool, p.launch_at_login));
  step(read_member(v, "pendingPromo", read_text, p.pending_promo));
  step(read_member(v, "resumeAfterUpdate", read_bool, p.resume_after_update));
  step(read_member(v, old_name ? "showSessionTime" : "showTrafficSpeed", read_bool,
                   p.show_traffic_speed));
  step(read_member(v, "countryRouting", read_bool, p.country_routing));
  step(read_member(v, "sites", read_list, p.sites));
  step(read_member(v, "sitePreferences", read_sites, p.site_preferences));
  step(read_member(v, "hosts", read_list, p.hosts));
  step(read_member(v, "apps", read_list, p.apps));
  step(read_member(v, "routingNotice", read_bool, p.routing_notice));
  step(read_member(v, "updateResultSeen", read_optional_text, p.update_result_seen));
  step(read_member(v, "autoUpdateAttemptedVersion", read_optional_text,
                   p.auto_update_attempted_version));
  // The partly filled record is given up here, so a caller gets either a fully read one or an
  // error.
  if (!status) return std::move(status).error();
  return p;
}

// Each member is read on its own and its status ignored, so a bad one costs only itself: with
// "language":"de" and "protocolMode":"wireguard", the language stays at the default and the mode
// is kept. This relies on the readers used here leaving the field alone when they refuse.
Preferences recover_preferences(std::string_view text, Language language) {
  Preferences p = default_preferences(language);
  if (auto parsed = parse_file_json(text); parsed && parsed->is_object()) {
    WipedDocument document(std::move(*parsed));
    // `v` refers into `document`, so it must not be used outside this block.
    const auto& v = document.get();
    (void)read_member(v, "autoConnect", read_bool, p.auto_connect);
    (void)read_member(v, "launchAtLogin", read_bool, p.launch_at_login);
    (void)read_member(v, "language", read_language, p.language);
    (void)read_member(v, "protocolMode", read_protocol_mode, p.protocol_mode);
    // Both names are tolerated here, and the newer one decides. If its value is malformed the
    // older one is not tried, and the default stays.
    if (last_member(v, "showTrafficSpeed") != nullptr) {
      (void)read_member(v, "showTrafficSpeed", read_bool, p.show_traffic_speed);
    } else {
      (void)read_member(v, "showSessionTime", read_bool, p.show_traffic_speed);
    }
  }
  // Set after the block, so these hold whether or not the text parsed. desired_connected becomes
  // an explicit false, not the unset value of the defaults.
  p.country_routing = false;
  p.routing_notice = false;
  p.desired_connected = false;
  p.resume_after_update = false;
  return p;
}

}  // namespace ovrim::host
