/*
 * Turns route rule options into a tree of nodes and evaluates that tree over a flow. Compiling
 * resolves rule-set tags to shared sets and action names to an enum, so an unknown tag or action
 * fails here and not while flows are routed. Matching recurses through logical nodes down to plain
 * ones, and results of rule sets are kept in the flow, so several rules naming one set cost a
 * single lookup. The same cache tells whether a match could still block.
 */
#include "engine/core/route_rule.hpp"

#include <algorithm>

namespace ovrim::engine {

// The address of the set is the key, and a negative result is kept like a positive one.
// Router::sniff clears the cache once a name is known.
bool rule_set_matches(RuleSet& set, FlowMetadata& flow) {
  const auto it = flow.rule_set_results.find(&set);
  if (it != flow.rule_set_results.end()) return it->second;
  const bool matched = set.match(flow);
  flow.rule_set_results[&set] = matched;
  return matched;
}

// Builds children first and recursively; one unknown tag anywhere fails the whole rule.
Outcome<RouteRule::Node> RouteRule::compile_node(const RouteRuleOptions& o,
                                                 const RuleSetRegistry& registry) {
  Node n;
  n.logical = o.logical;
  // Whatever is not "or", an empty mode included, combines with "and".
  n.mode_and = o.mode != "or";
  n.invert = o.invert;
  for (const auto& child : o.rules) {
    auto c = compile_node(child, registry);
    if (!c) return std::move(c).error();
    n.children.push_back(std::move(*c));
  }
  n.ports = o.port;
  n.blocks = o.ip_cidr;
  n.has_blocks = !o.ip_cidr.empty();
  n.is_private = o.ip_is_private;
  n.ip_version = o.ip_version;
  n.protocols = o.protocol;
  for (const auto& tag : o.rule_set) {
    auto set = registry.find(tag);
    if (!set) return Error::message("route rule names an unknown rule set " + tag);
    // The shared pointer keeps the set alive for the raw pointers that collect_sets gathers.
    n.sets.push_back(std::move(set));
  }
  return n;
}

Outcome<std::unique_ptr<RouteRule>> RouteRule::compile(const RouteRuleOptions& options,
                                                       const RuleSetRegistry& sets,
                                                       std::size_t index) {
  auto root = compile_node(options, sets);
  if (!root) return std::move(root).error();
  auto rule = std::unique_ptr<RouteRule>(new RouteRule());
  rule->root_ = std::move(*root);
  // Reads the tree from the rule itself, so it has to follow the move into root_.
  rule->collect_sets(rule->root_);
  rule->index_ = index;
  const auto& a = options.action;
  if (a.action == "route") {
    rule->action_.type = ActionType::kRoute;
  } else if (a.action == "reject") {
    rule->action_.type = ActionType::kReject;
  } else if (a.action == "hijack-dns") {
    rule->action_.type = ActionType::kHijackDns;
  } else if (a.action == "sniff") {
    rule->action_.type = ActionType::kSniff;
  } else {
    return Error::message("route rule without a known action");
  }
  rule->action_.outbound = a.outbound;
  rule->action_.no_drop = a.no_drop;
  rule->action_.sniffers = a.sniffer;
  rule->action_.timeout = a.timeout;
  return rule;
}

bool RouteRule::match(FlowMetadata& flow) const { return root_.match(flow); }

// A set named by two nodes is listed twice, which does not change the outcome of match_may_block.
void RouteRule::collect_sets(const Node& node) {
  for (const auto& set : node.sets) all_sets_.push_back(set.get());
  for (const auto& child : node.children) collect_sets(child);
}

// Looks at the sets of all nodes without regard to short-circuiting, so a rule that would fail on
// its port may still be reported as one that may block.
bool RouteRule::match_may_block(const FlowMetadata& flow) const {
  return std::any_of(all_sets_.begin(), all_sets_.end(), [&](const RuleSet* set) {
    return !flow.rule_set_results.contains(set) && set->match_may_block();
  });
}

// A logical node ignores its own items and a plain one its children. Without children "and" gives
// true and "or" false, before inversion. Evaluation stops at the deciding child, so sets of later
// children may stay without a cached result.
bool RouteRule::Node::match(FlowMetadata& flow) const {
  bool result = false;
  if (logical) {
    if (mode_and) {
      result = std::all_of(children.begin(), children.end(),
                           [&](const Node& c) { return c.match(flow); });
    } else {
      result = std::any_of(children.begin(), children.end(),
                           [&](const Node& c) { return c.match(flow); });
    }
  } else {
    result = match_items(flow);
  }
  return invert ? !result : result;
}

// An empty list or unset option sets no condition, so a plain node without items matches every
// flow. Rule sets come after the port and address checks, which spares a lookup when those already
// fail.
bool RouteRule::Node::match_items(FlowMetadata& flow) const {
  if (!ports.empty() &&
      std::find(ports.begin(), ports.end(), flow.destination.port) == ports.end()) {
    return false;
  }
  const auto addresses = flow.match_addresses();
  // A flow without addresses fails here, as no block can contain one.
  if (has_blocks && std::none_of(addresses.begin(), addresses.end(), [&](const IpAddress& a) {
        return std::any_of(blocks.begin(), blocks.end(),
                           [&](const IpPrefix& p) { return p.contains(a); });
      })) {
    return false;
  }
  // Without addresses the flow counts as not private: it passes when the option is false and fails
  // when it is true.
  if (is_private) {
    const bool priv = std::any_of(addresses.begin(), addresses.end(), is_private_address);
    if (priv != *is_private) return false;
  }
  if (ip_version) {
    if (addresses.empty()) return false;
    // Only the first address decides the version, even when there are several.
    const auto family = addresses.front().family;
    if ((family == IpFamily::kV4 ? 4 : 6) != *ip_version) return false;
  }
  if (!sets.empty() && std::none_of(sets.begin(), sets.end(),
                                    [&](const auto& s) { return rule_set_matches(*s, flow); })) {
    return false;
  }
  // Router::sniff writes the protocol on success, so a rule depending on that has to stand after
  // the sniff rule.
  if (!protocols.empty() &&
      std::find(protocols.begin(), protocols.end(), flow.protocol) == protocols.end()) {
    return false;
  }
  return true;
}

}  // namespace ovrim::engine
