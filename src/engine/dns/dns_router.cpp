/*
 * Decides who answers a DNS question and carries the answer back. create checks the configured
 * server names up front; answer and answer_wire take outside messages, while lookup and resolve
 * build their own queries through collect. Both ways meet in route, which picks a rule, and ask,
 * which tries the cache before the server; a configured default resolver goes to ask directly,
 * past the rules. The coroutines take their arguments by reference, so a caller must keep them
 * alive until the result is there.
 */
#include "engine/dns/dns_router.hpp"

#include <algorithm>

#include "engine/core/route_rule.hpp"

namespace ovrim::engine::dns {

namespace {

// The cache capacity the configuration's 0 means.
inline constexpr std::size_t kDefaultCacheCapacity = 1024;

}  // namespace

// An empty list places no condition, so a rule with no items at all matches every question.
bool DnsRouter::Rule::match(const Question& q) {
  const std::string name = canonical_name(q.name);
  if (!domains.empty() && domains.count(name) == 0) return false;
  if (!types.empty() && std::find(types.begin(), types.end(), q.type) == types.end()) return false;
  if (!sets.empty()) {
    // Rule sets match flows, so the name is dressed up as a UDP flow to port 53.
    FlowMetadata flow;
    flow.network = Network::kUdp;
    flow.destination = Destination::name(name, 53);
    if (std::none_of(sets.begin(), sets.end(),
                     [&](const auto& s) { return rule_set_matches(*s, flow); })) {
      return false;
    }
  }
  return true;
}

DnsRouter::DnsRouter(Context& ctx, std::size_t cache_capacity)
    : ctx_(ctx), cache_(cache_capacity, ctx.clock()) {}

Outcome<std::shared_ptr<DnsRouter>> DnsRouter::create(Context& ctx, const DnsOptions& options,
                                                      const RuleSetRegistry& rule_sets,
                                                      std::shared_ptr<TransportRegistry> transports,
                                                      std::string default_resolver) {
  const std::size_t capacity =
      options.cache_capacity == 0 ? kDefaultCacheCapacity : options.cache_capacity;
  std::shared_ptr<DnsRouter> router(new DnsRouter(ctx, capacity));
  router->transports_ = std::move(transports);
  // Reads transports_ through the router, so it may be called only after the move above.
  auto known = [&](const std::string& tag) { return router->transports_->find(tag) != nullptr; };
  for (const auto& o : options.rules) {
    Rule r;
    // Names go in as given, while match looks them up in canonical form.
    r.domains.insert(o.domain.begin(), o.domain.end());
    r.types = o.query_type;
    r.predefined = o.action == "predefined";
    r.rcode = o.rcode;
    r.server = o.server;
    r.disable_cache = o.disable_cache;
    for (const auto& tag : o.rule_set) {
      auto set = rule_sets.find(tag);
      if (!set) return Error::message("DNS rule names an unknown rule set " + tag);
      r.sets.push_back(std::move(set));
    }
    // A predefined rule never asks a server, so its server name is not checked.
    if (!r.predefined && !known(r.server)) {
      return Error::message("DNS rule names an unknown server " + r.server);
    }
    router->rules_.push_back(std::move(r));
  }
  router->final_ = options.final_server;
  // Without a named final server the first one listed serves; with no servers either, final_ stays
  // empty and route refuses unmatched questions.
  if (router->final_.empty() && !options.servers.empty()) router->final_ = options.servers[0].tag;
  if (!router->final_.empty() && !known(router->final_)) {
    return Error::message("unknown final DNS server " + router->final_);
  }
  router->default_resolver_ = std::move(default_resolver);
  if (!router->default_resolver_.empty() && !known(router->default_resolver_)) {
    return Error::message("unknown default resolver " + router->default_resolver_);
  }
  return router;
}

// Needs a query with at least one question: answer checks this for outside messages, and collect
// makes its own.
asio::awaitable<Message> DnsRouter::ask(const std::string& server, const Message& query,
                                        bool use_cache) {
  const Question& q = query.questions.front();
  if (use_cache) {
    if (auto cached = cache_.get(q)) {
      // The stored response carries the ID of the query that filled the cache, and a client would
      // drop a reply whose ID is not its own.
      cached->id = query.id;
      co_return std::move(*cached);
    }
  }
  auto transport = transports_->find(server);
  // The SERVFAIL made here and below returns before put, so the next query tries the server again.
  if (!transport) co_return make_response(query, kRcodeServFail);
  auto response = co_await transport->exchange(query);
  if (!response) co_return make_response(query, kRcodeServFail);
  if (use_cache) cache_.put(q, *response);
  co_return std::move(*response);
}

asio::awaitable<Message> DnsRouter::route(const Message& query) {
  const Question& q = query.questions.front();
  for (auto& rule : rules_) {
    if (!rule.match(q)) continue;
    if (rule.predefined) co_return make_response(query, rule.rcode);
    co_return co_await ask(rule.server, query, !rule.disable_cache);
  }
  if (final_.empty()) co_return make_response(query, kRcodeRefused);
  co_return co_await ask(final_, query, true);
}

asio::awaitable<Message> DnsRouter::answer(const Message& query) {
  if (auto hooks = ctx_.find<DnsHooks>()) {
    for (const auto& hook : hooks->on_message) hook(query);
  }
  // The hooks have already run, so they can see messages without a question, and responses too.
  if (query.questions.size() != 1 || query.response) {
    co_return make_response(query, kRcodeFormErr);
  }
  co_return co_await route(query);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> DnsRouter::answer_wire(
    std::span<const std::uint8_t> wire) {
  auto query = parse(wire);
  if (!query) co_return std::nullopt;
  auto response = co_await answer(*query);
  auto bytes = build(response);
  // No bytes come back either when the response cannot be put in wire form.
  if (!bytes) co_return std::nullopt;
  co_return std::move(*bytes);
}

// An empty server means through the rules. The A and AAAA queries run one after the other, and a
// failed one merely adds no addresses, so the lookup fails only when both come back empty.
asio::awaitable<Outcome<std::vector<IpAddress>>> DnsRouter::collect(const std::string& name,
                                                                    const std::string& server) {
  std::vector<IpAddress> v4, v6;
  for (const std::uint16_t type : {kTypeA, kTypeAaaa}) {
    const Message query = make_query(name, type);
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    Message response;
    if (server.empty()) {
      response = co_await route(query);
    } else {
      response = co_await ask(server, query, true);
    }
    for (const auto& rec : response.answers) {
      if (auto a = rec.address()) (a->family == IpFamily::kV4 ? v4 : v6).push_back(*a);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) co_return Error::message("no address for " + name);
  co_return v4;
}

asio::awaitable<Outcome<std::vector<IpAddress>>> DnsRouter::lookup(const std::string& name) {
  co_return co_await collect(name, {});
}

asio::awaitable<Outcome<std::vector<IpAddress>>> DnsRouter::resolve(const std::string& fqdn) {
  // An empty default resolver makes collect go through the rules, just as lookup does.
  co_return co_await collect(fqdn, default_resolver_);
}

}  // namespace ovrim::engine::dns
