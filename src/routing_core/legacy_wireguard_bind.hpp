#pragma once
// The legacy device's datagram bind: the standard bind with the socket of the peer's family pinned
// to the physical uplink, so the tunnel's own packets never follow the tunnel's routes. Only the
// pinned family is used: the device moves a peer's endpoint to the sender of any authenticated
// packet, so a datagram from the other (unpinned) family is dropped on receipt and a send to it is
// refused.

#include <functional>
#include <string_view>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kUplinkBindingUnsupported = "uplink binding unsupported";
inline constexpr std::string_view kEndpointFamilyDiffers =
    "endpoint family differs from bound uplink";

// True when the endpoint has an address of the uplink's family (IPv6 when `ipv6`).
bool permits(const engine::wireguard::Endpoint* endpoint, bool ipv6);

class UplinkBind final : public engine::wireguard::Bind {
 public:
  // Pins the open wrapped bind's socket of the given family to the uplink; empty when the
  // wrapped bind cannot pin its sockets.
  using Pin = std::function<engine::Status(bool ipv6)>;

  UplinkBind(engine::wireguard::Bind& inner, Pin pin, bool ipv6);

  engine::Outcome<std::uint16_t> open(std::uint16_t port) override;
  // Receives again while a batch holds only senders of the other family; those are dropped.
  engine::Outcome<std::size_t> receive(std::span<engine::wireguard::Datagram> batch,
                                       std::chrono::milliseconds wait) override;
  engine::Status send(std::span<const std::span<const std::uint8_t>> messages,
                      const engine::wireguard::Endpoint& to) override;
  std::size_t batch_size() const override { return inner_.batch_size(); }
  void close() override { inner_.close(); }

 private:
  engine::wireguard::Bind& inner_;
  Pin pin_;
  bool ipv6_;
};

}  // namespace ovrim::routing_core
