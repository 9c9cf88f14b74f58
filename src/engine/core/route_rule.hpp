#pragma once
// Route rules compiled from the configuration, and their evaluation over flow metadata.
//
// A plain rule matches when each kind of item it lists matches: "port" (the destination port is
// one of the listed), "ip_cidr" (a destination address lies in a listed block), "ip_is_private",
// "ip_version" (4 or 6, by the destination address), "rule_set" (any of the named sets matches)
// and "protocol" (the sniffed protocol is one of the listed). A logical rule combines its
// sub-rules with "and" or "or". "invert" turns the result of either kind round.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/options.hpp"
#include "engine/core/rule_set.hpp"

namespace ovrim::engine {

enum class ActionType { kRoute, kReject, kHijackDns, kSniff };

struct RuleAction {
  ActionType type = ActionType::kRoute;
  std::string outbound;
  bool no_drop = false;
  std::vector<std::string> sniffers;
  std::chrono::milliseconds timeout{0};
};

class RouteRule {
 public:
  // Fails on a rule-set tag that the registry does not hold.
  static Outcome<std::unique_ptr<RouteRule>> compile(const RouteRuleOptions& options,
                                                     const RuleSetRegistry& sets,
                                                     std::size_t index);

  bool match(FlowMetadata& flow) const;
  // Whether matching this flow may wait on the system: a set of the rule that may block has no
  // result for the flow yet.
  bool match_may_block(const FlowMetadata& flow) const;
  const RuleAction& action() const { return action_; }
  std::size_t index() const { return index_; }

 private:
  struct Node {
    bool logical = false;
    bool mode_and = true;
    std::vector<Node> children;
    std::vector<std::uint16_t> ports;
    std::vector<IpPrefix> blocks;
    bool has_blocks = false;
    std::optional<bool> is_private;
    std::optional<std::uint8_t> ip_version;
    std::vector<std::shared_ptr<RuleSet>> sets;
    std::vector<std::string> protocols;
    bool invert = false;
    bool match(FlowMetadata& flow) const;
    bool match_items(FlowMetadata& flow) const;
  };
  static Outcome<Node> compile_node(const RouteRuleOptions& options, const RuleSetRegistry& sets);
  void collect_sets(const Node& node);

  Node root_;
  std::vector<RuleSet*> all_sets_;  // every set the rule's nodes name, owned by them
  RuleAction action_;
  std::size_t index_ = 0;
};

// Whether a rule set matches the flow, through the flow's cache of results.
bool rule_set_matches(RuleSet& set, FlowMetadata& flow);

}  // namespace ovrim::engine
