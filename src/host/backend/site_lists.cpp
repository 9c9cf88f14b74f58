/*
 * Combines the user's own sites and hosts with the recommended catalogue into the lists used for
 * routing. A new catalogue is checked and stored in the record, and each merge decides from the
 * record's state and age whether its entries still count. The results are sorted and free of
 * duplicates.
 */
#include "host/backend/site_lists.hpp"

#include <algorithm>

#include "common/publicsuffix/public_suffix.hpp"
#include "connection/rules/site_names.hpp"

namespace ovrim::host {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

struct Recommendations {
  std::vector<std::string> domains;
  std::vector<std::string> hosts;
};

Recommendations recommendations(const Sites& record, std::uint64_t now) {
  if (record.disabled) return {};
  // No catalogue was ever stored, so the built-in default pair stands in.
  if (record.fetched_at == 0) {
    return {{std::string(kDefaultSiteDomain)}, {std::string(kDefaultSiteHost)}};
  }
  // A fetch time ahead of `now` gives age 0; with 1000 and 1500 the unsigned subtraction would
  // wrap and make the catalogue look ancient.
  const std::uint64_t age = now > record.fetched_at ? now - record.fetched_at : 0;
  if (age > kCatalogFreshSeconds) return {};
  return {record.managed, record.managed_hosts};
}

}  // namespace

common::Status apply_site_catalog(Sites& record, std::uint64_t revision,
                                  std::vector<std::string> domains, std::vector<std::string> hosts,
                                  std::uint64_t now) {
  // An equal revision is accepted and renews the fetch time. Both checks precede the first write,
  // so a refused catalogue leaves the record as it was.
  if (revision < record.revision) {
    return common::make_error("invalid_response", "older catalogue");
  }
  if (!connection::validate_site_lists(domains, hosts)) {
    return common::make_error("invalid_response", "catalogue lists");
  }
  record.managed = std::move(domains);
  record.managed_hosts = std::move(hosts);
  record.revision = revision;
  record.fetched_at = now;
  return {};
}

SiteLists merge_site_lists(const Sites& record, const std::vector<std::string>& sites,
                           const std::vector<std::string>& hosts, std::uint64_t now) {
  const Recommendations recommended = recommendations(record, now);
  // The user's entries go in first and are not subject to the veto or the cap, which hold back
  // recommendations only.
  SiteLists out{sites, hosts};
  for (const auto& domain : recommended.domains) {
    if (contains(record.veto, domain) || contains(out.sites, domain) ||
        out.sites.size() >= kSiteListCap) {
      continue;
    }
    out.sites.push_back(domain);
  }
  // The binary search below needs this order.
  sort_unique(out.sites);
  if (!out.sites.empty()) {
    for (const auto& host : recommended.hosts) {
      const auto domain = publicsuffix::registrable_domain(host);
      if (!domain || !std::binary_search(out.sites.begin(), out.sites.end(), *domain) ||
          contains(record.veto, *domain) || contains(out.hosts, host) ||
          out.hosts.size() >= kSiteListCap) {
        continue;
      }
      out.hosts.push_back(host);
    }
  }
  sort_unique(out.hosts);
  return out;
}

pipe::RoutingPolicy effective_site_lists(const Preferences& preferences, std::uint64_t now) {
  SiteLists lists =
      merge_site_lists(preferences.site_preferences, preferences.sites, preferences.hosts, now);
  return pipe::RoutingPolicy{preferences.country_routing, std::move(lists.sites),
                             std::move(lists.hosts), preferences.apps};
}

}  // namespace ovrim::host
