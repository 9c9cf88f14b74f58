#pragma once
// The VLESS outbound over REALITY. Each flow opens its own connection to the server from the
// uplink interface, authenticates with REALITY, and sends its VLESS request; TCP flows with the
// "xtls-rprx-vision" flow then run through Vision. A UDP flow to one destination rides one stream
// with length-prefixed datagrams; unconnected UDP uses XUDP. Settings this client cannot honour
// fail every dial before any socket is opened, so a flow routed here fails instead of leaving
// unprotected.

#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "engine/core/options.hpp"
#include "engine/net/outbound.hpp"
#include "engine/net/system_dialer.hpp"
#include "engine/reality/connect.hpp"

namespace ovrim::engine::vless {

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(asio::io_context& io, std::string tag, VlessOutboundOptions options);

  const std::string& type() const override { return type_; }
  const std::string& tag() const override { return tag_; }
  const VlessOutboundOptions& options() const { return options_; }
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network network,
                                               const Destination& destination) override;
  // Unconnected UDP with the "xudp" packet encoding: packets to any destination over one stream.
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(
      const Destination& destination) override;

 private:
  // TCP to the server from the uplink, then the REALITY handshake.
  asio::awaitable<Outcome<std::unique_ptr<tls13::TlsConnection>>> connect_server();

  std::string type_ = "vless";
  std::string tag_;
  VlessOutboundOptions options_;
  SystemDialer dialer_;
  // Why every dial fails, when the settings cannot be used.
  std::optional<Error> unusable_;
  common::Uuid user_{};
  reality::RealitySettings reality_;
};

}  // namespace ovrim::engine::vless
