/*
 * Keeps a device going from background threads until stop is called or a call fails. The receive
 * loop pumps the device, and the TUN loop passes on each batch it reads; both check the shared
 * stop flag between waits. An error ends just the loop that met it and is kept as text for
 * failure().
 */
#include "engine/wireguard/runner.hpp"

#include "engine/wireguard/messages.hpp"

namespace ovrim::engine::wireguard {

namespace {
constexpr std::chrono::milliseconds kWait{50};
constexpr std::size_t kTunBatch = 32;
}  // namespace

DeviceRunner::DeviceRunner(Device& device, TunInterface* tun) : device_(device), tun_(tun) {}

DeviceRunner::~DeviceRunner() { stop(); }

Status DeviceRunner::start() {
  // A receiver that ended on an error stays joinable, so start does nothing more until stop has
  // joined it.
  if (receiver_.joinable()) return {};
  if (auto up = device_.up(); !up) return up;
  stopping_ = false;
  receiver_ = std::thread([this] { receive_loop(); });
  if (tun_ != nullptr) reader_ = std::thread([this] { tun_loop(); });
  return {};
}

void DeviceRunner::stop() {
  stopping_ = true;
  if (receiver_.joinable()) receiver_.join();
  if (reader_.joinable()) reader_.join();
  // The device goes down after both joins, so neither loop is still using it.
  device_.down();
}

std::string DeviceRunner::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void DeviceRunner::fail(const Error& e) {
  std::lock_guard lock(mu_);
  // Keeps the first error; a later one from the other thread does not replace it.
  if (failure_.empty()) failure_ = e.text();
}

void DeviceRunner::receive_loop() {
  while (!stopping_) {
    auto r = device_.pump(kWait);
    if (!r) {
      fail(r.error());
      return;
    }
  }
}

void DeviceRunner::tun_loop() {
  std::vector<std::vector<std::uint8_t>> buffers(kTunBatch,
                                                 std::vector<std::uint8_t>(kMaxMessageSize));
  std::vector<PacketBuffer> batch(kTunBatch);
  while (!stopping_) {
    // Each slot is set up again before a read, with its size back at 0.
    for (std::size_t i = 0; i < kTunBatch; ++i) batch[i] = {buffers[i], 0};
    auto n = tun_->read(batch, kWait);
    if (!n) {
      fail(n.error());
      return;
    }
    device_.send_packets(std::span(batch.data(), *n));
  }
}

}  // namespace ovrim::engine::wireguard
