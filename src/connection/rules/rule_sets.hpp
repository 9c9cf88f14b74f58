#pragma once
// The rule-set files through which the user's routing choices reach the routing core: compact
// JSON, keys in ascending byte order, in the engine's source rule-set format, version 3. Country
// routing is the master switch: without it every file holds the empty rule set, although the
// policy's lists are still checked.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

inline constexpr std::uint64_t kRuleSetVersion = 3;
inline constexpr std::string_view kEmptyRuleSet = R"({"rules":[],"version":3})";

inline constexpr std::string_view kSitesRuleFile = "sites.json";
inline constexpr std::string_view kAppsRuleFile = "apps.json";
inline constexpr std::string_view kCountryRuleFile = "country.json";

// "sites.json": {"rules":[{"domain":[hosts],"domain_suffix":[sites]}],"version":3} with country
// routing on and at least one site, else the empty rule set. "invalidConfiguration" when the
// site and host lists fail `validate_site_lists`, whatever the flag.
common::Result<std::string> build_sites_rule_set(const pipe::RoutingPolicy& policy);

// "apps.json": {"rules":[{"process_path":[apps]}],"version":3} with country routing on and at
// least one application, else the empty rule set. "invalidConfiguration", whatever the flag,
// when the list fails the application-path rules: more than 64 entries, an entry not in its
// canonical form, or two entries equal ignoring letter case.
common::Result<std::string> build_apps_rule_set(const pipe::RoutingPolicy& policy);

// SHA-256 of the "apps.json" text of `policy`, as 64 lower-case hexadecimal digits: the digest the
// routing core reports for the file it has loaded. "invalidConfiguration" as above.
common::Result<std::string> apps_rule_digest(const pipe::RoutingPolicy& policy);

}  // namespace ovrim::connection
