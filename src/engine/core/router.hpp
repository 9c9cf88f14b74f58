#pragma once
// The router: walks the route rules in order for a flow and gives the first decision.
//
// A matched rule with the "sniff" action looks at the flow's first bytes (once per flow) and the
// walk goes on; "route", "reject" and "hijack-dns" end it. When no rule decides, the flow goes to
// the final outbound. Hooks registered in the context see every matched rule with the action
// "route" before it is chosen: a hook may let it be chosen, have it skipped, or fail the flow.
// A rule whose sets may wait on the system (process lookups) is matched on a small pool of the
// router's own, so the engine's runtime thread keeps serving other flows meanwhile.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/route_rule.hpp"

namespace ovrim::engine {

enum class HookVerdict { kUse, kSkip };

// A hook on a matched "route" rule. It may change the flow (for example its destination).
using RouteHook =
    std::function<asio::awaitable<Outcome<HookVerdict>>(FlowMetadata& flow, const RouteRule& rule)>;

// The hooks the router calls, kept in the context so additions can register them before the
// engine is built.
struct RouteHooks {
  std::vector<RouteHook> hooks;
};

struct RouteDecision {
  ActionType type = ActionType::kRoute;
  std::string outbound;
  bool no_drop = false;
  const RouteRule* rule = nullptr;  // nullptr: the final outbound
};

class Router {
 public:
  static Outcome<std::unique_ptr<Router>> create(const RouteOptions& options,
                                                 const RuleSetRegistry& sets,
                                                 std::vector<RouteHook> hooks = {});

  asio::awaitable<Outcome<RouteDecision>> route(FlowMetadata& flow) const;

  const std::vector<std::unique_ptr<RouteRule>>& rules() const { return rules_; }
  const std::string& final_outbound() const { return final_; }

 private:
  asio::awaitable<void> sniff(FlowMetadata& flow, const RuleAction& action) const;
  asio::awaitable<bool> match(const RouteRule& rule, FlowMetadata& flow) const;
  asio::thread_pool& lookup_pool() const;

  std::vector<std::unique_ptr<RouteRule>> rules_;
  std::string final_;
  std::vector<RouteHook> hooks_;
  // Made when a flow first needs it: most configurations never block.
  mutable std::once_flag lookup_pool_once_;
  mutable std::unique_ptr<asio::thread_pool> lookup_pool_;
};

}  // namespace ovrim::engine
