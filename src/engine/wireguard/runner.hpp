#pragma once
// Runs a device: one thread receives from the bind and runs the timers, one reads the TUN-like
// device (when there is one) and sends what it reads. The engine's own endpoint has no TUN: its
// packets come from code that calls `Device::send_packet` directly.

#include <atomic>
#include <thread>
#include <vector>

#include "engine/wireguard/device.hpp"

namespace ovrim::engine::wireguard {

class DeviceRunner {
 public:
  // `tun` may be nullptr. Neither the device nor the TUN is owned.
  DeviceRunner(Device& device, TunInterface* tun);
  ~DeviceRunner();
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  // Brings the device up and starts the threads.
  Status start();
  // Stops the threads (each notices within one wait, 50 ms) and takes the device down.
  void stop();
  // The first error that ended a thread early, for the owner's log; empty while none.
  std::string failure() const;

 private:
  void receive_loop();
  void tun_loop();
  void fail(const Error& e);

  Device& device_;
  TunInterface* tun_;
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string failure_;
};

}  // namespace ovrim::engine::wireguard
