#pragma once
// Observations of the tunnel's socket and handshakes, without a packet log: a bind wrapper that
// reports socket opening, receives, sends, handshake initiations sent and handshake responses
// received, and a device logger that turns the handshake-complete marker into an observation.
// Where the observations go (the owner's observer, with its bounds) is the reporter's business.

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/wireguard/interfaces.hpp"

namespace ovrim::engine::wireguard {

// (stage, error or nullptr, value). Called from the device's threads at once: it must be safe for
// concurrent use and must not block.
using DiagnosticReporter = std::function<void(std::string_view, const Error*, std::int64_t)>;

class DiagnosticBind final : public Bind {
 public:
  DiagnosticBind(Bind& inner, DiagnosticReporter report)
      : inner_(inner), report_(std::move(report)) {}

  // Reports the stage of a tagged error in the chain, then ("wgBind", error, 1 receive entry or 0).
  Outcome<std::uint16_t> open(std::uint16_t port) override;
  // Reports ("wgReceive", error, packets) for every call that returned packets or an error (a wait
  // that ended with nothing is not reported), and ("wgHandshakeResponse", none, 1) per response.
  Outcome<std::size_t> receive(std::span<Datagram> batch, std::chrono::milliseconds wait) override;
  // Reports ("wgSend", error, messages) and ("wgHandshakeSend", the same error, 1) per initiation.
  Status send(std::span<const std::span<const std::uint8_t>> messages, const Endpoint& to) override;
  std::size_t batch_size() const override { return inner_.batch_size(); }
  void close() override { inner_.close(); }

 private:
  Bind& inner_;
  DiagnosticReporter report_;
};

// A device logger: the exact marker text becomes ("wgHandshakeComplete", none, 1) and is not
// logged; other verbose texts go lower-cased to `debug`, error texts lower-cased to `error`.
DeviceLogger diagnostic_logger(DiagnosticReporter report,
                               std::function<void(std::string_view)> debug,
                               std::function<void(std::string_view)> error);

}  // namespace ovrim::engine::wireguard
