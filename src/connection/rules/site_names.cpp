/*
 * Decides which site and host names a policy may carry. A name goes through the textual checks
 * first and the public-suffix lookup last; the list check then demands that a site is its own
 * registrable domain and that a host lies in some site. Names are judged as given and not
 * rewritten, in normalize_site_domain too.
 */
#include "connection/rules/site_names.hpp"

#include <algorithm>

#include "common/ip_text.hpp"
#include "common/publicsuffix/public_suffix.hpp"

namespace ovrim::connection {
namespace {

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxSiteLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool has_upper_case(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool valid_labels(std::string_view text) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = text.find('.', begin);
    // Without a further dot the length is npos, which takes the rest of the text. Empty pieces are
    // checked as well, so "a..b", ".a" and "a." fail.
    if (!valid_label(text.substr(begin, dot == std::string_view::npos ? dot : dot - begin))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

bool is_own_registrable_domain(std::string_view site) {
  return normalize_site_domain(site) && publicsuffix::registrable_domain(site) == site;
}

bool lies_under(std::string_view host, std::string_view site) {
  if (host == site) return true;
  return host.size() > site.size() + 1 && host.ends_with(site) &&
         host[host.size() - site.size() - 1] == '.';
}

}  // namespace

bool normalize_site_domain(std::string_view text) {
  if (text.size() > kMaxSiteNameBytes) return false;
  // Four dotted numbers would satisfy the label rules, so addresses need their own check.
  if (common::parse_ip(text)) return false;
  if (has_upper_case(text)) return false;
  if (!valid_labels(text)) return false;
  return publicsuffix::registrable_domain(text).has_value();
}

bool validate_site_lists(std::span<const std::string> sites, std::span<const std::string> hosts) {
  if (sites.size() > kMaxSiteEntries || hosts.size() > kMaxSiteEntries) return false;
  for (const auto& site : sites) {
    if (!is_own_registrable_domain(site)) return false;
  }
  if (hosts.empty()) return true;
  if (sites.empty()) return false;
  return std::all_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
    return normalize_site_domain(host) &&
           std::any_of(sites.begin(), sites.end(),
                       [&](const std::string& site) { return lies_under(host, site); });
  });
}

}  // namespace ovrim::connection
