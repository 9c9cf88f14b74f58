/*
 * Narrows a wrapped datagram bind to one address family. Opening starts the inner bind and then
 * runs the pin on its live socket, so a successful open means that both steps succeeded.
 * Afterwards receiving drops and sending refuses by the same predicate, which keeps the two
 * directions in agreement.
 */
#include "routing_core/legacy_wireguard_bind.hpp"

#include <utility>

namespace ovrim::routing_core {

namespace wg = engine::wireguard;

bool permits(const wg::Endpoint* endpoint, bool ipv6) {
  // An all-zero address stands for a sender without one.
  if (endpoint == nullptr || endpoint->address == common::IpAddress{} ||
      endpoint->address == common::IpAddress::v6({})) {
    return false;
  }
  // Endpoints hold IPv4-mapped addresses as IPv4 already (the bind unmaps what it receives).
  return (endpoint->address.family == common::IpFamily::kV6) == ipv6;
}

UplinkBind::UplinkBind(wg::Bind& inner, Pin pin, bool ipv6)
    : inner_(inner), pin_(std::move(pin)), ipv6_(ipv6) {}

engine::Outcome<std::uint16_t> UplinkBind::open(std::uint16_t port) {
  auto opened = inner_.open(port);
  if (!opened) return opened;
  if (!pin_) {
    inner_.close();
    return engine::Error::message(std::string(kUplinkBindingUnsupported));
  }
  // The inner bind has to be open before its socket can be pinned, so a failure here closes it
  // again and leaves the caller nothing to release.
  if (auto pinned = pin_(ipv6_); !pinned) {
    inner_.close();
    return std::move(pinned).error();
  }
  return opened;
}

engine::Outcome<std::size_t> UplinkBind::receive(std::span<wg::Datagram> batch,
                                                 std::chrono::milliseconds wait) {
  for (;;) {
    auto got = inner_.receive(batch, wait);
    if (!got || *got == 0) return got;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      if (!permits(&batch[i].from, ipv6_)) continue;
      // Swapping keeps every slot's buffer owned by exactly one slot.
      if (kept != i) std::swap(batch[kept], batch[i]);
      ++kept;
    }
    // Zero already means that nothing was waiting, so a batch filtered down to nothing loops
    // rather than returning; each pass hands the full `wait` to the inner bind again.
    if (kept > 0) return kept;
  }
}

engine::Status UplinkBind::send(std::span<const std::span<const std::uint8_t>> messages,
                                const wg::Endpoint& to) {
  if (!permits(&to, ipv6_)) return engine::Error::message(std::string(kEndpointFamilyDiffers));
  return inner_.send(messages, to);
}

}  // namespace ovrim::routing_core
