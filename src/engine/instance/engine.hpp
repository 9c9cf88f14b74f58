#pragma once
// The engine: built from its options inside a root context, started, and closed.
//
// Creation builds every part and registers the shared ones in the context, where additions find
// them: the rule sets (RuleSetRegistry), the outbounds and endpoints (OutboundRegistry), the DNS
// transports (dns::TransportRegistry), the DNS router, the traffic accounting (TrafficManager)
// and the controller. Hooks that additions put into the context before creation are honoured:
// rule-set factories by tag, direct-outbound hooks, route hooks, DNS message hooks and controller
// route hooks.

#include <memory>
#include <set>
#include <vector>

#include "engine/controller/controller.hpp"
#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/core/router.hpp"
#include "engine/dns/dns_router.hpp"
#include "engine/instance/tun_inbound.hpp"
#include "engine/net/outbound.hpp"
#include "engine/net/traffic.hpp"

namespace ovrim::engine {

class Engine {
 public:
  static Outcome<std::unique_ptr<Engine>> create(Context& ctx, const Options& options);
  ~Engine();

  // Starts the parts in order: network monitoring, the rule sets, the inbounds, the outbounds and
  // endpoints, the controller. A failure leaves what started to `close`.
  asio::awaitable<Status> start();
  // Closes everything that was built; safe to call more than once.
  Status close();

  // A stream flow that reached the engine: decided by the router, then rejected, answered as DNS,
  // or dialled through its outbound and relayed with traffic accounting.
  asio::awaitable<Status> handle_connection(ConnectionPtr inbound, FlowMetadata flow);
  // The same for a flow the TUN inbound ended, counted while it runs.
  asio::awaitable<void> carry_connection(ConnectionPtr inbound, FlowMetadata flow);
  // TCP connections of the TUN being carried now.
  std::size_t carried_connections() const { return carried_.size(); }

  Context& context() { return ctx_; }
  Router& router() { return *router_; }
  std::shared_ptr<const Router> shared_router() const { return router_; }
  dns::DnsRouter& dns() { return *dns_; }
  OutboundRegistry& outbounds() { return *outbounds_; }
  RuleSetRegistry& rule_sets() { return *rule_sets_; }
  TrafficManager& traffic() { return *traffic_; }
  Controller* controller() { return controller_.get(); }
  const std::vector<std::unique_ptr<TunInbound>>& inbounds() const { return inbounds_; }

 private:
  explicit Engine(Context& ctx) : ctx_(ctx) {}
  Status build(const Options& options);
  Status build_outbounds(const Options& options);
  Status build_dns(const Options& options);
  Status check_route_targets() const;
  FlowCarriers flow_carriers();
  asio::awaitable<Status> serve_dns(Connection& inbound);

  Context& ctx_;
  std::shared_ptr<RuleSetRegistry> rule_sets_;
  std::shared_ptr<OutboundRegistry> outbounds_;
  std::shared_ptr<dns::TransportRegistry> transports_;
  std::shared_ptr<dns::DnsRouter> dns_;
  std::shared_ptr<TrafficManager> traffic_;
  // Shared with the packet path, whose answers may still be under way when the engine goes.
  std::shared_ptr<Router> router_;
  std::shared_ptr<Controller> controller_;
  std::vector<std::unique_ptr<TunInbound>> inbounds_;
  std::shared_ptr<class LazyResolver> resolver_;
  std::shared_ptr<PacketFlows> packet_flows_;
  // The carried connections' inbound sides, closed when the engine closes.
  std::set<Connection*> carried_;
  void close_carried();
  bool closed_ = false;
};

}  // namespace ovrim::engine
