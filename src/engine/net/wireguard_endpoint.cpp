#include "engine/net/wireguard_endpoint.hpp"

namespace ovrim::engine {

asio::awaitable<Status> WireGuardEndpoint::start() {
  WaitMarkers::Scope mark(ctx_.wait_markers(), WaitPoint::kWireGuard);
  if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kWireGuard); !st) co_return st;
  // No WireGuard device stands behind this endpoint yet: its first step, opening the IPv4
  // socket, cannot happen, so the start fails there rather than report a tunnel that does not
  // exist.
  co_return Error::message(std::string(kWireGuardUnavailable)).tagged(kStageSocketListen4);
}

}  // namespace ovrim::engine
