#pragma once
// The direct outbound: connections leave through the system's sockets, opened by its dialer.

#include <memory>
#include <string>

#include "engine/core/context.hpp"
#include "engine/net/outbound.hpp"
#include "engine/net/system_dialer.hpp"

namespace ovrim::engine {

class DirectOutbound final : public Outbound {
 public:
  // Runs the context's direct-outbound hooks on the new dialer; a hook's error fails creation.
  static Outcome<std::shared_ptr<DirectOutbound>> create(Context& ctx, const std::string& tag,
                                                         const DirectOutboundOptions& options,
                                                         std::shared_ptr<DomainResolver> resolver);

  const std::string& type() const override { return type_; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network network,
                                               const Destination& destination) override;
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(
      const Destination& destination) override;

  SystemDialer& dialer() { return dialer_; }

 private:
  DirectOutbound(Context& ctx, std::string tag, const DirectOutboundOptions& options,
                 std::shared_ptr<DomainResolver> resolver);
  std::string type_ = "direct";
  std::string tag_;
  SystemDialer dialer_;
};

}  // namespace ovrim::engine
