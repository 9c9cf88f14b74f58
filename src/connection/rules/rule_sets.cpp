/*
 * Turns the user's site, host and application lists into rule-set texts, or refuses them. Both
 * builders check their lists before they look at the switch, so a bad list is reported even while
 * it has no effect. The digest is taken from the same builder's output, so it follows any change
 * to the text.
 */
#include "connection/rules/rule_sets.hpp"

#include "common/apps/app_paths.hpp"
#include "connection/config/digest.hpp"
#include "connection/config/document_json.hpp"
#include "connection/rules/rule_set_json.hpp"
#include "connection/rules/site_names.hpp"

namespace ovrim::connection {

common::Result<std::string> build_sites_rule_set(const pipe::RoutingPolicy& policy) {
  if (!validate_site_lists(policy.sites, policy.hosts)) {
    return common::make_error("invalidConfiguration", "site or host list refused");
  }
  // Hosts need no test of their own: a host without its site has already been refused, so no sites
  // means no hosts.
  if (!policy.country_routing || policy.sites.empty()) return std::string(kEmptyRuleSet);
  return detail::single_rule_set(doc::ObjectBuilder()
                                     .add("domain", string_array_json(policy.hosts))
                                     .add("domain_suffix", string_array_json(policy.sites))
                                     .build());
}

common::Result<std::string> build_apps_rule_set(const pipe::RoutingPolicy& policy) {
  if (!app_paths::check_app_path_list(policy.apps)) {
    return common::make_error("invalidConfiguration", "application list refused");
  }
  if (!policy.country_routing || policy.apps.empty()) return std::string(kEmptyRuleSet);
  return detail::single_rule_set(
      doc::ObjectBuilder().add("process_path", string_array_json(policy.apps)).build());
}

common::Result<std::string> apps_rule_digest(const pipe::RoutingPolicy& policy) {
  auto text = build_apps_rule_set(policy);
  if (!text) return std::move(text).error();
  // With the switch off or no applications, this is the digest of the empty rule set, not an
  // error.
  return sha256_hex(*text);
}

}  // namespace ovrim::connection
