#include "engine/net/wireguard_endpoint.hpp"

namespace ovrim::engine {

asio::awaitable<Status> WireGuardEndpoint::start() {
  WaitMarkers::Scope mark(ctx_.wait_markers(), WaitPoint::kWireGuard);
  co_return co_await ctx_.pass_wait_point(WaitPoint::kWireGuard);
}

}  // namespace ovrim::engine
