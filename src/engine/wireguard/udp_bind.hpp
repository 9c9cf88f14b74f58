#pragma once
// The standard datagram bind: one IPv6 socket that also carries IPv4 (mapped addresses), or an
// IPv4 socket where the system has no IPv6. Receives wait with a bound and take a batch without
// blocking once the first datagram is there.

#include <memory>
#include <optional>
#include <string_view>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

// The stage tags of a failed listen, by family.
inline constexpr std::string_view kStageSocketListen4 = "wgSocketListen4";
inline constexpr std::string_view kStageSocketListen6 = "wgSocketListen6";

class UdpBind final : public Bind {
 public:
  UdpBind();
  ~UdpBind() override;

  Outcome<std::uint16_t> open(std::uint16_t port) override;
  Outcome<std::size_t> receive(std::span<Datagram> batch, std::chrono::milliseconds wait) override;
  Status send(std::span<const std::span<const std::uint8_t>> messages, const Endpoint& to) override;
  std::size_t batch_size() const override { return 32; }
  // Call only when no receive is in progress (the receive loop has stopped).
  void close() override;

  // The system's socket handle while open, so an owner can pin the socket to an interface.
  std::optional<std::intptr_t> native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrim::engine::wireguard
