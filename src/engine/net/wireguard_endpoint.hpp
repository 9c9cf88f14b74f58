#pragma once
// The WireGuard endpoint as configured. Its start passes the WireGuard wait point and then fails
// at the opening of its first socket, because no WireGuard device stands behind it yet; dials
// through it fail as well.

#include <string>

#include "engine/core/context.hpp"
#include "engine/core/options.hpp"
#include "engine/net/outbound.hpp"

namespace ovrim::engine {

inline constexpr std::string_view kWireGuardUnavailable = "WireGuard endpoint carries no traffic";
inline constexpr std::string_view kStageSocketListen4 = "wgSocketListen4";

class WireGuardEndpoint final : public Outbound {
 public:
  WireGuardEndpoint(Context& ctx, WireGuardEndpointOptions options)
      : ctx_(ctx), options_(std::move(options)) {}

  const std::string& type() const override { return type_; }
  const std::string& tag() const override { return options_.tag; }
  const WireGuardEndpointOptions& options() const { return options_; }
  asio::awaitable<Status> start() override;
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network, const Destination&) override {
    co_return Error::message(std::string(kWireGuardUnavailable));
  }
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination&) override {
    co_return Error::message(std::string(kWireGuardUnavailable));
  }

 private:
  Context& ctx_;
  std::string type_ = "wireguard";
  WireGuardEndpointOptions options_;
};

}  // namespace ovrim::engine
