#pragma once
// The legacy user-space WireGuard device: our WireGuard core over a TUN adapter of its own (a
// Wintun adapter on Windows, a kernel TUN on Linux) and a datagram bind pinned to the physical
// uplink, configured by the configuration protocol's "set" text.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "engine/wireguard/interfaces.hpp"
#include "platform/tun/tun_device.hpp"
#include "routing_core/legacy_wireguard.hpp"

namespace ovrim::routing_core {

// What a read or write of a closed adapter answers; the device's TUN loop ends on it.
inline constexpr std::string_view kClosedDevice = "tun device closed";

// The adapter as the WireGuard core sees it (`compatibilityTun`). Reads and writes run together;
// `close` marks the adapter done, wakes a waiting read, waits for the reads and writes in progress
// and then removes the adapter with its addresses and routes.
class CompatibilityTun final : public engine::wireguard::TunInterface {
 public:
  CompatibilityTun(std::unique_ptr<platform::tun::TunDevice> device, std::size_t mtu);
  ~CompatibilityTun() override;
  CompatibilityTun(const CompatibilityTun&) = delete;
  CompatibilityTun& operator=(const CompatibilityTun&) = delete;

  engine::Outcome<std::size_t> read(std::span<engine::wireguard::PacketBuffer> batch,
                                    std::chrono::milliseconds wait) override;
  engine::Status write(std::span<const std::uint8_t> packet) override;
  std::size_t mtu() const override { return mtu_; }
  // Runs once; later calls do nothing.
  void close();

 private:
  std::unique_ptr<platform::tun::TunDevice> device_;
  std::size_t mtu_;
  std::atomic<bool> done_{false};
  std::once_flag once_;
  std::shared_mutex mu_;
};

class WireGuardLegacyDevice final : public LegacyDevice {
 public:
  engine::Outcome<AlternativeSession> start(LegacyDeviceRequest request) override;
};

}  // namespace ovrim::routing_core
