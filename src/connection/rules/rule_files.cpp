/*
 * Carries a changed policy to a live core in stages: the checks of the core and its folder, the
 * building of the texts, then the writes. A failing stage returns before the next one starts.
 */
#include "connection/rules/rule_files.hpp"

#include <string>

#include "connection/rules/country_ranges.hpp"
#include "connection/rules/rule_sets.hpp"
#include "connection/rules/write_if_changed.hpp"
#include "platform/protected_dir.hpp"

namespace ovrim::connection {

common::Status write_rule_files(RunningCore& core, const pipe::RoutingPolicy& policy) {
  if (!check_core_exit(core)) return common::make_error("busy", "the routing core has exited");
  if (auto protected_folder = platform::verify_protected_path(core.routing_folder);
      !protected_folder) {
    // Callers see one code for every failure of the folder check; only the platform's detail is
    // passed on.
    return common::make_error("permissionDenied", protected_folder.error().detail);
  }
  auto sites = build_sites_rule_set(policy);
  if (!sites) return std::move(sites).error();
  auto apps = build_apps_rule_set(policy);
  if (!apps) return std::move(apps).error();
  // This text has no refusal case, and the reference is to a static string, so it stays valid
  // through the writes.
  const std::string& country = country_rule_text(policy.country_routing);

  const auto& folder = core.routing_folder;
  if (auto s = write_if_changed(folder / kSitesRuleFile, *sites); !s) return s;
  if (auto s = write_if_changed(folder / kAppsRuleFile, *apps); !s) return s;
  return write_if_changed(folder / kCountryRuleFile, country);
}

}  // namespace ovrim::connection
