#pragma once
// The TUN inbound: the device the tunnel's traffic enters the engine through. Its start creates
// the device, configures its addresses, DNS servers and interface settings, adds its routes (with
// automatic routes: everything but the excluded blocks) and starts reading packets. Each step is
// tagged with its failure stage and passes its wait marker, so the start-up watchdog and the
// failure line name the step that failed or hangs; a failed start removes what it made.
//
// Once reading, the inbound carries the flows of the TUN (TunFlows) when it was given the means:
// it attaches itself to the context's PacketFlows and listens on its own addresses for the TCP
// flows it ends.
//
// Strict routing has no filtering platform on Linux; there the option is accepted and does
// nothing.

#include <functional>
#include <memory>
#include <string_view>

#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/core/router.hpp"
#include "engine/dns/dns_router.hpp"
#include "engine/instance/tun_packet_path.hpp"
#include "platform/tun/tun_device.hpp"

namespace ovrim::engine {

// What the inbound needs to carry flows other than its DNS (without it, only DNS is answered).
struct FlowCarriers {
  std::shared_ptr<PacketFlows> packet_flows;
  TunFlows::OutboundLookup outbounds;
  TunFlows::ConnectionHandler on_connection;
};

class TunInbound {
 public:
  TunInbound(Context& ctx, TunInboundOptions options, std::shared_ptr<const Router> router,
             std::shared_ptr<dns::DnsRouter> dns, FlowCarriers carriers = {});
  ~TunInbound();

  const TunInboundOptions& options() const { return options_; }
  asio::awaitable<Status> start();
  // Stops reading and removes the device with its addresses, DNS settings and routes.
  Status close();

  // The packet path, once started (nullptr before).
  const TunPacketPath* packets() const { return path_.get(); }

 private:
  asio::awaitable<Status> create_device();
  Status configure_interface();
  Status start_device();
  Status start_reading();
  // Passes the stage's injected fault, then runs the step; a failure carries the stage.
  Status step(std::string_view stage, const std::function<int()>& call);
  void close_device();

  Context& ctx_;
  TunInboundOptions options_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<dns::DnsRouter> dns_;
  FlowCarriers carriers_;
  std::shared_ptr<platform::tun::TunDevice> device_;
  std::shared_ptr<TunPacketPath> path_;
};

}  // namespace ovrim::engine
