/*
 * Translates between the names of analytics event fields and their one-byte positions. Each field
 * has a constant array of names, and kSets lines these arrays up with the Field values, so
 * members() is a plain index on which member_of(), name_of() and the header's absent() build.
 * stage_key() and outcome_key() read separate tables of ready-quoted text instead. Everything is
 * constant with static storage, so returned views stay valid and calls may come in any order.
 */
#include "analytics/value_sets.hpp"

#include <array>

namespace ovrim::analytics {
namespace {

using namespace std::string_view_literals;

// A name's index is its Member, here and in the arrays below: inserting or reordering names
// renumbers the later ones, and even appending one moves the value that absent() returns.
constexpr std::array kProject{"vpn"sv, "tarn-fold"sv, "quennet"sv};
constexpr std::array kEnvironment{"production"sv, "qa"sv};
constexpr std::array kComponent{"website"sv, "desktop"sv, "extension"sv, "ios"sv};
constexpr std::array kPlatform{"web"sv, "macos"sv, "windows"sv, "chrome"sv, "ios"sv, "android"sv};
constexpr std::array kReleaseChannel{"stable"sv, "beta"sv, "development"sv, "unknown"sv};
constexpr std::array kSdkVersion{"0.1.0"sv};
// event_names in the header repeats these positions as constants, so both have to change together.
constexpr std::array kEventName{"page_viewed"sv,       "screen_viewed"sv,   "session_started"sv,
                                "control_activated"sv, "action_started"sv,  "action_accepted"sv,
                                "action_completed"sv,  "release_observed"sv};
constexpr std::array kActionId{"vpn.download"sv,
                               "vpn.plan"sv,
                               "vpn.sign_in"sv,
                               "vpn.support"sv,
                               "vpn.connection.connect"sv,
                               "vpn.connection.disconnect"sv,
                               "vpn.update"sv,
                               "vpn.routing.toggle"sv,
                               "vpn.traffic_speed.toggle"sv,
                               "vpn.routing.exception.add"sv,
                               "vpn.routing.exception.save"sv,
                               "vpn.routing.exception.toggle"sv,
                               "vpn.tab.select"sv,
                               "vpn.support.telegram"sv,
                               "vpn.support.copy_username"sv,
                               "vpn.view.close"sv,
                               "vpn.onboarding.continue"sv,
                               "vpn.onboarding.check_access"sv,
                               "vpn.onboarding.finish"sv,
                               "vpn.onboarding.dismiss"sv,
                               "tarn_fold.practice.start"sv,
                               "quennet.entry.save"sv};
constexpr std::array kScreenId{"connection"sv, "settings"sv, "account"sv,  "onboarding"sv,
                               "general"sv,    "routing"sv,  "updates"sv,  "agents"sv,
                               "support"sv,    "home"sv,     "practice"sv, "paywall"sv,
                               "entry"sv,      "history"sv};
constexpr std::array kRouteId{"home"sv,    "home_en"sv, "chrome"sv,   "chrome_en"sv,
                              "billing"sv, "redeem"sv,  "not_found"sv};
constexpr std::array kTrigger{"user"sv, "automatic"sv};
constexpr std::array kStage{"command_accepted"sv, "os_tunnel_connected"sv, "engine_ready"sv,
                            "vpn_path_confirmed"sv};
constexpr std::array kOutcome{"succeeded"sv, "failed"sv, "cancelled"sv};
constexpr std::array kFailureCategory{"network"sv, "permission"sv, "authentication"sv,
                                      "unavailable"sv, "unknown"sv};
// Without web, each name sits one lower than in kPlatform: chrome is 3 there and 2 here, so a
// Member means nothing without its Field.
constexpr std::array kTargetPlatform{"macos"sv, "windows"sv, "chrome"sv, "ios"sv, "android"sv};
constexpr std::array kTargetArchitecture{"universal"sv, "arm64"sv, "x64"sv, "unknown"sv};
constexpr std::array kSource{"direct"sv, "yandex"sv, "google"sv, "telegram"sv,
                             "github"sv, "reddit"sv, "other"sv};
constexpr std::array kPlacement{"hero"sv,    "download"sv,   "plans"sv,      "billing"sv,
                                "redeem"sv,  "footer"sv,     "connection"sv, "settings"sv,
                                "account"sv, "onboarding"sv, "practice"sv,   "entry"sv};
constexpr std::array kPlan{"monthly"sv, "annual"sv};
constexpr std::array kBrowserOs{"macos"sv, "windows"sv, "ios"sv, "android"sv, "linux"sv, "other"sv};
constexpr std::array kControlState{"on"sv, "off"sv};
constexpr std::array kOnboardingStep{"welcome"sv, "sign_in"sv,           "access"sv,
                                     "setup"sv,   "approval"sv,          "restart_required"sv,
                                     "update"sv,  "connect"sv,           "connecting"sv,
                                     "ready"sv,   "connection_failed"sv, "unavailable"sv};

// Entries follow the order of Field. kRouteId appears twice, for route_id and again at index 19
// for landing_route_id, so both share positions. A surplus entry fails to compile, but one
// forgotten at the end leaves an empty span in which no name is found.
constexpr std::array<std::span<const std::string_view>, kFieldCount> kSets{
    kProject,        kEnvironment,     kComponent,      kPlatform,
    kReleaseChannel, kSdkVersion,      kEventName,      kActionId,
    kScreenId,       kRouteId,         kTrigger,        kStage,
    kOutcome,        kFailureCategory, kTargetPlatform, kTargetArchitecture,
    kSource,         kPlacement,       kPlan,           kRouteId,
    kBrowserOs,      kControlState,    kOnboardingStep};

// Has to match kStage in order. The quotes are stored so that stage_key() can return a view
// without building a string.
constexpr std::array kStageKeys{"\"command_accepted\""sv, "\"os_tunnel_connected\""sv,
                                "\"engine_ready\""sv, "\"vpn_path_confirmed\""sv};
constexpr std::array kOutcomeKeys{"\"succeeded\""sv, "\"failed\""sv, "\"cancelled\""sv};

}  // namespace

std::span<const std::string_view> members(Field field) {
  // Not range-checked: field has to be a declared enumerator, 0 to 22.
  return kSets[static_cast<std::size_t>(field)];
}

std::optional<Member> member_of(Field field, std::string_view name) {
  auto set = members(field);
  for (std::size_t i = 0; i < set.size(); ++i) {
    // The position survives the cast only while it fits in one byte; absent() needs the size to
    // fit too, which limits a set to 255 names.
    if (set[i] == name) return static_cast<Member>(i);
  }
  return std::nullopt;
}

std::string_view name_of(Field field, Member member) {
  auto set = members(field);
  // The absent position equals the size and so takes the empty branch: for plan, 0 and 1 have
  // names and 2 has none.
  return member < set.size() ? set[member] : std::string_view{};
}

std::string_view stage_key(Member stage) {
  return stage < kStageKeys.size() ? kStageKeys[stage] : std::string_view{};
}

std::string_view outcome_key(Member outcome) {
  // With three outcomes, the absent value 3 and anything above it give null without quotes, which
  // JSON reads as a null and not as a string. stage_key() gives empty text in the same situation.
  return outcome < kOutcomeKeys.size() ? kOutcomeKeys[outcome] : "null"sv;
}

}  // namespace ovrim::analytics
