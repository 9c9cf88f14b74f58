#pragma once
// The engine's own WireGuard endpoint. Its start opens the tunnel's UDP socket (pinned to the
// configured interface), builds the WireGuard device from the endpoint's keys and peers and runs
// it. A datagram dialled through it becomes an IPv4 or IPv6 packet from the endpoint's own
// address of that family, sent through the device, and the answers are read back from the
// packets the device decrypts.
//
// Flows of the TUN go through it as whole packets (it is a packet tunnel of the context's
// PacketFlows): their source, the TUN's address, becomes the endpoint's own address on the way
// out, and the answers' destination becomes the TUN's address on the way back. A TCP connection
// dialled through it is such a flow: an ordinary socket of the system on the TUN, so no TCP of
// our own is needed; it needs a running TUN inbound.
//
// The socket, the sends, the receives and the handshakes are reported to the context's tunnel
// observer.

#include <memory>
#include <string>

#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/net/outbound.hpp"

namespace ovrim::engine {

class WireGuardEndpoint final : public Outbound {
 public:
  WireGuardEndpoint(Context& ctx, WireGuardEndpointOptions options);
  ~WireGuardEndpoint() override;

  const std::string& type() const override { return type_; }
  const std::string& tag() const override { return options_.tag; }
  const WireGuardEndpointOptions& options() const { return options_; }
  asio::awaitable<Status> start() override;
  // A connected datagram socket or a TCP connection inside the tunnel, from the endpoint's
  // address of the destination's family (refused when it has none).
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network network,
                                               const Destination& destination) override;
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination&) override;
  std::shared_ptr<PacketTunnel> packet_tunnel() const override;
  // Stops the device and ends every socket dialled through the endpoint.
  Status close() override;

  struct Tunnel;

 private:
  asio::awaitable<Outcome<ConnectionPtr>> dial_tcp(const SocketAddress& remote);

  Context& ctx_;
  std::string type_ = "wireguard";
  WireGuardEndpointOptions options_;
  std::shared_ptr<Tunnel> tunnel_;
};

}  // namespace ovrim::engine
