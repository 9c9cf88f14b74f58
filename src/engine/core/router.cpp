/*
 * Walks the compiled rules in order and returns the first decision for a flow. A sniff rule only
 * enriches the flow with protocol and domain, which the rules after it can then match, while a
 * route rule must first pass the hooks. Rules that may block are matched on a lazily made thread
 * pool, and the walk waits for each result before it goes on, so a flow's metadata is used by one
 * thread at a time.
 */
#include "engine/core/router.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/quic_initial.hpp"
#include "engine/core/sniff.hpp"

namespace ovrim::engine {

// The first rule that does not compile ends the creation, and its position, counted from 0, is put
// into the error.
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

namespace {

// A QUIC client's ClientHello may run on into its next datagrams: they are read as they come,
// within the sniff's time and up to their bound, until the name is whole.
asio::awaitable<SniffResult> sniff_quic_datagrams(SniffSource& source,
                                                  std::span<const std::uint8_t> first,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  SniffResult so_far) {
  std::vector<std::span<const std::uint8_t>> datagrams{first};
  // The caller's result may ask for more on behalf of another sniffer, such as "tls". Unless QUIC
  // itself needs more, waiting for datagrams is pointless and that result stands.
  if (sniff_quic(datagrams).status != SniffResult::Status::kNeedMore) co_return so_far;
  while (datagrams.size() < kQuicSniffDatagrams) {
    // Rounding up keeps a remainder of 0.4 ms as a wait of 1 ms; rounding down would give 0 and
    // end the sniff before its deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto next = co_await source.next_datagram(left);
    if (next.empty()) break;
    datagrams.push_back(next);
    // Every round reads all datagrams again from the start, so the bytes behind the earlier spans
    // must stay valid until the sniff ends.
    auto result = sniff_quic(datagrams);
    if (result.status != SniffResult::Status::kNeedMore) co_return result;
  }
  co_return so_far;
}

}  // namespace

asio::awaitable<void> Router::sniff(FlowMetadata& flow, const RuleAction& action) const {
  if (!flow.sniffers.empty()) co_return;  // a flow is sniffed once
  // The list doubles as the mark of a sniffed flow. It is set before the source is checked, so a
  // failed attempt counts as well.
  flow.sniffers = action.sniffers;
  if (!flow.sniff_source) {
    flow.sniff_error = true;
    co_return;
  }
  // Taken before the peek, so that both phases share one timeout: of 300 ms, a peek that takes 100
  // leaves 200 for further datagrams.
  const auto deadline = std::chrono::steady_clock::now() + action.timeout;
  const auto data = co_await flow.sniff_source->peek(action.timeout);
  auto result = sniff_with(action.sniffers, data);
  if (result.status == SniffResult::Status::kNeedMore &&
      std::find(action.sniffers.begin(), action.sniffers.end(), "quic") != action.sniffers.end()) {
    result = co_await sniff_quic_datagrams(*flow.sniff_source, data, deadline, result);
  }
  // Data still incomplete at this point counts as a failure too, and protocol and domain keep
  // their former values.
  if (result.status != SniffResult::Status::kFound) {
    flow.sniff_error = true;
    co_return;
  }
  flow.protocol = result.protocol;
  flow.domain = result.domain;
  flow.reset_rule_cache();  // sets that look at names now see one
}

// Two threads: a lookup walks a few small system tables, and a flow waits for its own only.
constexpr std::size_t kLookupThreads = 2;

// Several threads may route through the same const router, so call_once makes sure that a single
// pool is created.
asio::thread_pool& Router::lookup_pool() const {
  std::call_once(lookup_pool_once_,
                 [this] { lookup_pool_ = std::make_unique<asio::thread_pool>(kLookupThreads); });
  return *lookup_pool_;
}

asio::awaitable<bool> Router::match(const RouteRule& rule, FlowMetadata& flow) const {
  if (!rule.match_may_block(flow)) co_return rule.match(flow);
  // The flow is this coroutine's own and stays untouched here until the lookup is back.
  auto lookup = [&rule, &flow]() -> asio::awaitable<bool> { co_return rule.match(flow); };
  // The lambda's references stay valid because this coroutine is suspended until the pool has
  // finished, after which it resumes on its own executor.
  auto spawned =
      asio::co_spawn(lookup_pool().get_executor(), std::move(lookup), asio::use_awaitable);
  const bool matched = co_await std::move(spawned);
  co_return matched;
}

asio::awaitable<Outcome<RouteDecision>> Router::route(FlowMetadata& flow) const {
  for (const auto& rule : rules_) {
    const bool matched = co_await match(*rule, flow);
    if (!matched) continue;
    const RuleAction& action = rule->action();
    if (action.type == ActionType::kSniff) {
      co_await sniff(flow, action);
      // The walk goes on whether or not a name was found; a failure shows only in the flow's
      // sniff_error.
      continue;
    }
    if (action.type == ActionType::kRoute) {
      bool skip = false;
      // Hooks run in registration order. The first skip ends the round and sends the walk to the
      // next rule, and an error ends the routing of the flow. Rejects and DNS hijacks never come
      // here.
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
    // The rule pointer refers to a rule owned by the router, so it must not be used after the
    // router is gone.
    co_return RouteDecision{action.type, action.outbound, action.no_drop, rule.get()};
  }
  co_return RouteDecision{ActionType::kRoute, final_, false, nullptr};
}

}  // namespace ovrim::engine
