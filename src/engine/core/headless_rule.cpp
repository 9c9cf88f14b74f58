/*
 * Compiles rule options into matchers and tests flows against them. read_source parses JSON into
 * rule options and hands them to compile, so both entry points end in one representation. Matching
 * asks the flow for its domain and addresses once, then tries the rules in order until one
 * accepts. Within a rule the kinds of item are combined with AND, the items of one kind with OR.
 */
#include "engine/core/headless_rule.hpp"

#include <algorithm>

#include "engine/core/config_reader.hpp"
#include "engine/core/text.hpp"

namespace ovrim::engine {

bool domain_suffix_matches(std::string_view name, std::string_view suffix) {
  if (suffix.empty()) return false;
  if (suffix.front() == '.') {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  }
  if (name == suffix) return true;
  // The character before the suffix must be a dot: for "example.com", "a.example.com" passes,
  // while "notexample.com" has a 't' there and fails.
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
         name[name.size() - suffix.size() - 1] == '.';
}

bool HeadlessRules::Rule::match(const std::string& domain, const std::vector<IpAddress>& addresses,
                                const std::string& process_path) const {
  // Without this check a rule with no items would pass every test below and match all flows.
  if (!has_domain_items && !has_address_items && process_paths.empty()) return false;
  if (has_domain_items) {
    if (domain.empty()) return false;
    const bool hit = domains.count(domain) != 0 ||
                     std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) {
                       return domain_suffix_matches(domain, s);
                     });
    if (!hit) return false;
  }
  if (has_address_items &&
      std::none_of(addresses.begin(), addresses.end(),
                   [&](const IpAddress& a) { return this->addresses.contains(a); })) {
    return false;
  }
  if (!process_paths.empty() &&
      std::find(process_paths.begin(), process_paths.end(), process_path) == process_paths.end()) {
    return false;
  }
  return true;
}

HeadlessRules HeadlessRules::compile(const std::vector<HeadlessRuleOptions>& rules) {
  HeadlessRules out;
  out.ip_set_ = std::make_shared<IpSet>();
  for (const auto& r : rules) {
    Rule rule;
    for (const auto& d : r.domain) rule.domains.insert(rule_name(d));
    for (const auto& s : r.domain_suffix) rule.suffixes.push_back(rule_name(s));
    rule.has_domain_items = !r.domain.empty() || !r.domain_suffix.empty();
    for (const auto& p : r.ip_cidr) rule.addresses.add(p);
    // contains() searches sorted ranges, so the set has to be built before the rule is used.
    rule.addresses.build();
    rule.has_address_items = !r.ip_cidr.empty();
    rule.process_paths = r.process_path;
    // Blocks of a rule that also asks for a domain or program stay out, since the address alone
    // does not decide such a rule.
    if (rule.has_address_items && !rule.has_domain_items && rule.process_paths.empty()) {
      for (const auto& p : r.ip_cidr) out.ip_set_->add(p);
    }
    out.rules_.push_back(std::move(rule));
  }
  out.ip_set_->build();
  return out;
}

Outcome<HeadlessRules> HeadlessRules::read_source(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return Error::message("rule set: not JSON");
  auto f = Fields::of(*doc, "rule set");
  if (!f) return std::move(f).error();
  std::uint64_t version = 0;
  if (auto st = f->number("version", 3, version, true); !st) return std::move(st).error();
  // number() has already refused anything above 3, which leaves 0 as the one value to reject here.
  if (version == 0) return Error::message("rule set: unknown version");
  std::vector<HeadlessRuleOptions> rules;
  auto st = f->objects("rules", [&](const json::Value& v, const std::string& path) -> Status {
    auto rule = read_headless_rule(v, path);
    if (!rule) return std::move(rule).error();
    rules.push_back(std::move(*rule));
    return {};
  });
  if (!st) return std::move(st).error();
  // Has to come after the reads above, because finish() reports a key not yet taken as unknown.
  if (st = f->finish(); !st) return std::move(st).error();
  return compile(rules);
}

bool HeadlessRules::match(const FlowMetadata& flow) const {
  const std::string domain = flow.match_domain();
  const std::vector<IpAddress> addresses = flow.match_addresses();
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const Rule& r) { return r.match(domain, addresses, flow.process_path); });
}

RuleSetMetadata HeadlessRules::metadata() const {
  RuleSetMetadata m;
  for (const auto& r : rules_) {
    m.contains_process_rule |= !r.process_paths.empty();
    m.contains_ip_cidr_rule |= r.has_address_items;
    m.contains_domain_rule |= r.has_domain_items;
  }
  return m;
}

}  // namespace ovrim::engine
