#pragma once
// The rules of a rule set in the engine's own rule-set format: a file {"version": 1..3,
// "rules": [...]} or inline rules. A rule matches when every kind of item it lists matches
// (a domain or domain suffix of the flow's name, a block holding the flow's address, the path of
// the owning program); a set matches when any of its rules does.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/options.hpp"
#include "engine/core/rule_set.hpp"

namespace ovrim::engine {

class HeadlessRules {
 public:
  static HeadlessRules compile(const std::vector<HeadlessRuleOptions>& rules);
  // Reads a rule-set file of the "source" format. Unknown keys, other versions or a damaged text
  // are refused.
  static Outcome<HeadlessRules> read_source(std::string_view json_text);

  bool match(const FlowMetadata& flow) const;
  RuleSetMetadata metadata() const;
  // The blocks of every rule that lists only address blocks, merged.
  std::shared_ptr<const IpSet> ip_set() const { return ip_set_; }
  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::unordered_set<std::string> domains;
    std::vector<std::string> suffixes;
    bool has_domain_items = false;
    IpSet addresses;
    bool has_address_items = false;
    std::vector<std::string> process_paths;
    bool match(const std::string& domain, const std::vector<IpAddress>& addresses,
               const std::string& process_path) const;
  };
  std::vector<Rule> rules_;
  std::shared_ptr<IpSet> ip_set_;
};

// A domain-suffix item: "example.com" covers the name itself and every name below it; a suffix
// written with a leading dot covers only the names below it.
bool domain_suffix_matches(std::string_view name, std::string_view suffix);

}  // namespace ovrim::engine
