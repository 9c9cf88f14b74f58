// Building the engine's parts from its options.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/instance/engine.hpp"
#include "engine/net/direct_outbound.hpp"
#include "engine/net/wireguard_endpoint.hpp"
#include "engine/vless/vless_outbound.hpp"

namespace ovrim::engine {

// Outbounds resolve host names through the DNS router, which is built after them (its transports
// dial through outbounds); this forwards to it once it exists.
class LazyResolver final : public DomainResolver {
 public:
  void set(std::weak_ptr<DomainResolver> target) { target_ = std::move(target); }
  asio::awaitable<Outcome<std::vector<IpAddress>>> resolve(const std::string& fqdn) override {
    // The strong pointer stays in the coroutine's frame and keeps the router alive across the
    // await. It is null before set is called and after the router has gone.
    auto target = target_.lock();
    if (!target) co_return Error::message("no resolver");
    co_return co_await target->resolve(fqdn);
  }

 private:
  // Weak, because the DNS router's transports hold outbounds that are given this resolver; a
  // strong pointer back could tie them into a cycle.
  std::weak_ptr<DomainResolver> target_;
};

Outcome<std::unique_ptr<Engine>> Engine::create(Context& ctx, const Options& options) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Engine> engine(new Engine(ctx));
  // The caller gets the build's error, not the status of the clean-up. Closing empties the
  // registries, which stay in the context and would otherwise carry these parts into the next
  // creation.
  if (auto st = engine->build(options); !st) {
    (void)engine->close();
    return std::move(st).error();
  }
  return engine;
}

// The order follows the dependencies: rule sets before both routers, outbounds before the DNS
// transports that dial through them, and both routers before the inbounds. The first error returns
// at once and leaves the later members null.
Status Engine::build(const Options& options) {
  rule_sets_ = ctx_.ensure<RuleSetRegistry>();
  // Before the endpoints, which find it when they start.
  packet_flows_ = std::make_shared<PacketFlows>(ctx_.clock());
  ctx_.put(packet_flows_);
  outbounds_ = ctx_.ensure<OutboundRegistry>();
  transports_ = ctx_.ensure<dns::TransportRegistry>();
  traffic_ = std::make_shared<TrafficManager>();
  ctx_.put(traffic_);
  resolver_ = std::make_shared<LazyResolver>();
  for (const auto& o : options.route.rule_set) {
    auto set = rule_sets_->create(ctx_, o);
    if (!set) return std::move(set).error().wrap("rule set " + o.tag);
    if (auto st = rule_sets_->add(std::move(*set)); !st) return st;
  }
  if (auto st = build_outbounds(options); !st) return st;
  if (auto st = build_dns(options); !st) return st;
  // The hooks are copied into the router here, so the list has to be complete before creation.
  auto hooks = ctx_.find<RouteHooks>();
  auto router =
      Router::create(options.route, *rule_sets_, hooks ? hooks->hooks : std::vector<RouteHook>{});
  if (!router) return std::move(router).error();
  router_ = std::move(*router);
  // Reads the rules and the final tag back from router_, so it has to follow the assignment above.
  if (auto st = check_route_targets(); !st) return st;
  if (options.controller.present) {
    auto controller = Controller::create(ctx_, options.controller, traffic_);
    if (!controller) return std::move(controller).error();
    // Stays null when the options have no controller, which is why start and close test it.
    controller_ = std::move(*controller);
    ctx_.put(controller_);
  }
  for (const auto& o : options.inbounds) {
    inbounds_.push_back(std::make_unique<TunInbound>(ctx_, o, router_, dns_, flow_carriers()));
  }
  return {};
}

FlowCarriers Engine::flow_carriers() {
  FlowCarriers c;
  c.packet_flows = packet_flows_;
  // Captures the registry itself and not the engine. Once close has cleared it, a lookup finds
  // nothing.
  c.outbounds = [outbounds = outbounds_](const std::string& tag) { return outbounds->find(tag); };
  // The inbound's flows outlive nothing of the engine: the inbound closes before the engine goes.
  c.on_connection = [this](ConnectionPtr connection, FlowMetadata flow) {
    // Detached, so the inbound does not wait for the flow to end. The coroutine takes both
    // arguments by value and owns them from here on.
    asio::co_spawn(ctx_.io(), carry_connection(std::move(connection), std::move(flow)),
                   asio::detached);
  };
  return c;
}

Status Engine::build_outbounds(const Options& options) {
  for (const auto& o : options.outbounds) {
    std::shared_ptr<Outbound> out;
    if (o.type == "direct") {
      DirectOutboundOptions direct = o.direct;
      // The outbound's own interface wins; the route's default fills in only when it is empty.
      if (direct.bind_interface.empty()) direct.bind_interface = options.route.default_interface;
      auto created = DirectOutbound::create(ctx_, o.tag, direct, resolver_);
      if (!created) return std::move(created).error();
      out = std::move(*created);
    } else {
      // Whatever is not "direct" is built as VLESS, so a further type needs a branch of its own
      // before this one.
      out = std::make_shared<vless::VlessOutbound>(ctx_.io(), o.tag, o.vless);
    }
    if (auto st = outbounds_->add_outbound(std::move(out)); !st) return st;
  }
  for (const auto& e : options.endpoints) {
    if (auto st = outbounds_->add_endpoint(std::make_shared<WireGuardEndpoint>(ctx_, e)); !st) {
      return st;
    }
  }
  return {};
}

Status Engine::build_dns(const Options& options) {
  for (const auto& s : options.dns.servers) {
    std::shared_ptr<Outbound> detour;
    if (s.detour.empty()) {
      // This outbound belongs to the transport alone: it has an empty tag and is not put into the
      // registry. It gets no resolver, since the server is given as an address.
      auto direct = DirectOutbound::create(ctx_, "", {}, nullptr);
      if (!direct) return std::move(direct).error();
      detour = std::move(*direct);
    } else {
      // Finds only what build_outbounds has already registered, endpoints included.
      detour = outbounds_->find(s.detour);
      if (!detour) return Error::message("DNS server " + s.tag + " names an unknown detour");
    }
    auto transport = std::make_shared<dns::SocketTransport>(
        s.type, s.tag, SocketAddress{s.server, s.server_port}, std::move(detour));
    if (auto st = transports_->add(std::move(transport)); !st) return st;
  }
  auto router = dns::DnsRouter::create(ctx_, options.dns, *rule_sets_, transports_,
                                       options.route.default_domain_resolver);
  if (!router) return std::move(router).error();
  dns_ = std::move(*router);
  ctx_.put(dns_);
  // Closes the loop left open in build: until this line, a lookup through the resolver fails with
  // "no resolver".
  resolver_->set(dns_);
  return {};
}

// Catches a misspelt tag at creation, where otherwise the first flow to match the rule would fail
// in handle_connection. An empty final tag is let through.
Status Engine::check_route_targets() const {
  for (const auto& rule : router_->rules()) {
    const auto& a = rule->action();
    if (a.type == ActionType::kRoute && !outbounds_->find(a.outbound)) {
      return Error::message("route rule names an unknown outbound " + a.outbound);
    }
  }
  const auto& final_tag = router_->final_outbound();
  if (!final_tag.empty() && !outbounds_->find(final_tag)) {
    return Error::message("unknown final outbound " + final_tag);
  }
  return {};
}

}  // namespace ovrim::engine
