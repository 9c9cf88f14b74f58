#include "engine/core/router.hpp"

#include "engine/core/sniff.hpp"

namespace ovrim::engine {

Outcome<std::unique_ptr<Router>> Router::create(const RouteOptions& options,
                                                const RuleSetRegistry& sets,
                                                std::vector<RouteHook> hooks) {
  auto router = std::unique_ptr<Router>(new Router());
  for (std::size_t i = 0; i < options.rules.size(); ++i) {
    auto rule = RouteRule::compile(options.rules[i], sets, i);
    if (!rule) return std::move(rule).error().wrap("route rule " + std::to_string(i));
    router->rules_.push_back(std::move(*rule));
  }
  router->final_ = options.final_outbound;
  router->hooks_ = std::move(hooks);
  return router;
}

asio::awaitable<void> Router::sniff(FlowMetadata& flow, const RuleAction& action) const {
  if (!flow.sniffers.empty()) co_return;  // a flow is sniffed once
  flow.sniffers = action.sniffers;
  if (!flow.sniff_source) {
    flow.sniff_error = true;
    co_return;
  }
  const auto data = co_await flow.sniff_source->peek(action.timeout);
  const auto result = sniff_with(action.sniffers, data);
  if (result.status != SniffResult::Status::kFound) {
    flow.sniff_error = true;
    co_return;
  }
  flow.protocol = result.protocol;
  flow.domain = result.domain;
  flow.reset_rule_cache();  // sets that look at names now see one
}

asio::awaitable<Outcome<RouteDecision>> Router::route(FlowMetadata& flow) const {
  for (const auto& rule : rules_) {
    if (!rule->match(flow)) continue;
    const RuleAction& action = rule->action();
    if (action.type == ActionType::kSniff) {
      co_await sniff(flow, action);
      continue;
    }
    if (action.type == ActionType::kRoute) {
      bool skip = false;
      for (const auto& hook : hooks_) {
        auto verdict = co_await hook(flow, *rule);
        if (!verdict) co_return std::move(verdict).error();
        if (*verdict == HookVerdict::kSkip) {
          skip = true;
          break;
        }
      }
      if (skip) continue;
    }
    co_return RouteDecision{action.type, action.outbound, action.no_drop, rule.get()};
  }
  co_return RouteDecision{ActionType::kRoute, final_, false, nullptr};
}

}  // namespace ovrim::engine
