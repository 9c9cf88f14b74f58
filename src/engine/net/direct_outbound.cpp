/*
 * Passes each request for a connection to the dialer it owns. The context's hooks run inside
 * create(), before the caller receives the outbound, so they can set the dialer up ahead of its
 * first use; without hooks it is used as built.
 */
#include "engine/net/direct_outbound.hpp"

namespace ovrim::engine {

DirectOutbound::DirectOutbound(Context& ctx, std::string tag, const DirectOutboundOptions& options,
                               std::shared_ptr<DomainResolver> resolver)
    : tag_(std::move(tag)), dialer_(ctx.io(), options, std::move(resolver)) {}

Outcome<std::shared_ptr<DirectOutbound>> DirectOutbound::create(
    Context& ctx, const std::string& tag, const DirectOutboundOptions& options,
    std::shared_ptr<DomainResolver> resolver) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DirectOutbound> out(new DirectOutbound(ctx, tag, options, std::move(resolver)));
  if (auto hooks = ctx.find<DirectOutboundHooks>()) {
    for (const auto& hook : hooks->on_create) {
      // The first error ends the loop, and the unfinished outbound is released.
      if (auto st = hook(tag, out->dialer_); !st) {
        return std::move(st).error().wrap("outbound " + tag);
      }
    }
  }
  return out;
}

asio::awaitable<Outcome<ConnectionPtr>> DirectOutbound::dial(Network network,
                                                             const Destination& destination) {
  co_return co_await dialer_.dial(network, destination);
}

asio::awaitable<Outcome<PacketConnectionPtr>> DirectOutbound::listen_packet(
    const Destination& destination) {
  co_return co_await dialer_.listen_packet(destination);
}

}  // namespace ovrim::engine
