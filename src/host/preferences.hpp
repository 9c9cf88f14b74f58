#pragma once
// The user's preferences ("preferences.json" in the data folder): the record, its canonical file
// form, the tolerant reading of older and damaged files, and saving.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "host/data_folder.hpp"

namespace ovrim::host {

enum class Language { kEn, kRu };
enum class ProtocolMode { kAuto, kVless, kWireguard };

std::string_view language_name(Language language);
std::string_view protocol_mode_name(ProtocolMode mode);

// The site catalogue and exclusions ("sitePreferences").
struct Sites {
  bool disabled = false;
  std::vector<std::string> veto;
  std::vector<std::string> managed;
  std::vector<std::string> managed_hosts;
  std::uint64_t revision = 0;
  std::uint64_t fetched_at = 0;  // Unix seconds

  friend bool operator==(const Sites&, const Sites&) = default;
};

struct Preferences {
  Language language = Language::kEn;
  ProtocolMode protocol_mode = ProtocolMode::kAuto;
  bool auto_connect = true;
  bool kill_switch = false;
  std::optional<bool> desired_connected;
  bool launch_at_login = false;
  std::string pending_promo;
  bool resume_after_update = false;
  bool show_traffic_speed = false;
  bool country_routing = true;
  std::vector<std::string> sites;
  Sites site_preferences;
  std::vector<std::string> hosts;
  std::vector<std::string> apps;
  bool routing_notice = false;
  std::optional<std::string> update_result_seen;
  std::optional<std::string> auto_update_attempted_version;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The interface language from the user's preferred languages (most preferred first): the first
// name whose part before "-" or "_", in lower case, is "ru" or "en"; "en" when none is or the list
// is unavailable.
Language language_from_list(const std::optional<std::vector<std::string>>& names);

// The system's interface language, by the rule above.
Language system_language();

Preferences default_preferences(Language language);
Preferences default_preferences();

// The policy schema the file is written with and that a file must carry to keep its policy.
inline constexpr std::uint64_t kPolicySchema = 2;

// The exact bytes of the file: the 17 fields in order, then "policySchema":2 and
// "policy":{"rules":[]}, compact.
common::SecretBytes preferences_json(const Preferences& preferences);

// Reads a parsed document (repeated keys resolved to the last). Missing keys take the defaults of
// `language`; unknown keys are ignored; wrong types, an unknown language or protocol mode, or both
// "showTrafficSpeed" and its older name "showSessionTime" are refused.
common::Result<Preferences> read_preferences(const common::json::Value& value, Language language);

// Rebuilds a record from a damaged file's text: the defaults, with the interface choices the text
// still holds in valid form, and country routing, the routing notice, the connect intent and the
// resume-after-update mark all off.
Preferences recover_preferences(std::string_view text, Language language);

// Loads "preferences.json" at start, rewriting it in canonical form when it differs, and keeping a
// damaged file's text in "preferences-recovery.json". Fails with the read's code word when the
// file cannot be read at all, or when the result cannot be written back.
common::Result<Preferences> load_preferences(DataFolder& folder, Language language);

// Replaces "preferences.json". Failure: "storageUnavailable" (also for a form over
// kMaxDataFileBytes) or the data folder's code word; the old file then stays.
common::Status save_preferences(DataFolder& folder, const Preferences& preferences);

}  // namespace ovrim::host
