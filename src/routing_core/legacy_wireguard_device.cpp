/*
 * Runs a user-space WireGuard device over its own network adapter and hands back a session that
 * can be closed. `start` looks up the uplink, creates the adapter, wires the pinned bind and the
 * device together, sets addresses and routes, loads the keys and starts the threads last. One
 * shared session object owns all the parts, and both the failure path and the returned close
 * function end in its `close`. The adapter wrapper lets reads and writes overlap but makes removal
 * wait for them.
 */
#include "routing_core/legacy_wireguard_device.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <thread>

#include "engine/net/interface_binding.hpp"
#include "engine/wireguard/device.hpp"
#include "engine/wireguard/runner.hpp"
#include "engine/wireguard/udp_bind.hpp"
#include "platform/tun/interface_lookup.hpp"
#include "routing_core/legacy_wireguard_bind.hpp"

namespace ovrim::routing_core {

namespace wg = engine::wireguard;
namespace tun = platform::tun;
using common::IpFamily;

namespace {

// Used for the interface and for its default routes. Systems prefer lower metrics, so these routes
// rank behind a default route with a smaller one.
constexpr std::uint32_t kLegacyMetric = 9999;

engine::Error closed_device() { return engine::Error::message(std::string(kClosedDevice)); }

// A failed step with the system's number (none when 0).
engine::Error step_failed(int code, std::string what) {
  return code != 0 ? engine::Error::system(code, std::move(what))
                   : engine::Error::message(std::move(what));
}

// The start's failures are the back end's as a whole: a stage tag of the core (its bind's listen
// stages) must not make the start-up name a stage of the engine.
engine::Error untagged(const engine::Error& e) {
  const auto code = e.system_code();
  return step_failed(code.value_or(0), e.text());
}

// Everything a started device owns. `close` stops the device, then removes the adapter.
struct LegacySession {
  asio::io_context io;  // the adapter's; never run: the device's own threads drive it
  // Declaration order is part of the design: members are destroyed in reverse, so the runner goes
  // before the device, the device before the bind and adapter it refers to, and the adapter before
  // `io`.
  std::unique_ptr<CompatibilityTun> adapter;
  wg::UdpBind udp;
  std::unique_ptr<UplinkBind> uplink;
  std::unique_ptr<wg::Device> device;
  std::unique_ptr<wg::DeviceRunner> runner;
  std::once_flag closed;

  ~LegacySession() { close(); }
  void close() {
    std::call_once(closed, [this] {
      // The runner stops first so that its threads are finished with the adapter and the socket
      // before these close. The pointers may still be null when a start fails early.
      if (runner) runner->stop();
      if (adapter) adapter->close();
      udp.close();
    });
  }
};

engine::Status pin_to_uplink(wg::UdpBind& udp, const std::string& uplink, bool ipv6) {
  // The handle is asked for at call time, because `UplinkBind::open` runs the pin after opening
  // the socket.
  const auto handle = udp.native_handle();
  if (!handle) return engine::Error::message(std::string(kUplinkBindingUnsupported));
  return engine::bind_socket_to_interface(static_cast<engine::NativeSocket>(*handle),
                                          ipv6 ? IpFamily::kV6 : IpFamily::kV4, uplink);
}

// Addresses, interface settings and the default routes: IPv4 is required, IPv6 best effort so
// that a host with IPv6 switched off connects with IPv4 alone.
engine::Status configure_adapter(tun::TunDevice& device, const LegacyDeviceRequest& request) {
  bool ipv6 = false;
  for (const auto& p : request.addresses) {
    const int e = device.set_addresses(p.address.family, {tun::Prefix{p.address, p.length}});
    if (p.address.family == IpFamily::kV4 && e != 0) {
      return step_failed(e, "adding the adapter's IPv4 address failed");
    }
    // A failed IPv6 address is remembered, not returned; it makes the interface and route steps
    // for IPv6 fall away.
    if (p.address.family == IpFamily::kV6) ipv6 = e == 0;
  }
  // IPv4 comes first, so leaving the loop at IPv6 skips nothing that is required.
  for (const auto family : {IpFamily::kV4, IpFamily::kV6}) {
    if (family == IpFamily::kV6 && !ipv6) break;
    tun::InterfaceSettings settings;
    // The settings are read before they are written so that just the MTU and metric change.
    int e = device.read_interface(family, settings);
    if (e == 0) {
      settings.mtu = request.mtu;
      settings.metric = kLegacyMetric;
      e = device.write_interface(family, settings);
    }
    if (e != 0 && family == IpFamily::kV4) {
      return step_failed(e, "setting up the adapter's IPv4 interface failed");
    }
    if (e != 0) ipv6 = false;
  }
  common::IpAddress any4;
  if (const int e = device.add_routes({tun::Prefix{any4, 0}}, kLegacyMetric); e != 0) {
    return step_failed(e, "adding the adapter's IPv4 route failed");
  }
  // Prefix length 0 is the default route. The result is dropped on purpose, as IPv6 remains
  // optional.
  if (ipv6) (void)device.add_routes({tun::Prefix{common::IpAddress::v6({}), 0}}, kLegacyMetric);
  return {};
}

}  // namespace

CompatibilityTun::CompatibilityTun(std::unique_ptr<tun::TunDevice> device, std::size_t mtu)
    : device_(std::move(device)), mtu_(mtu) {}

CompatibilityTun::~CompatibilityTun() { close(); }

engine::Outcome<std::size_t> CompatibilityTun::read(std::span<wg::PacketBuffer> batch,
                                                    std::chrono::milliseconds wait) {
  // The shared lock is held through the wait as well, so `close` cannot take the adapter away
  // under a reader.
  std::shared_lock lock(mu_);
  // At most two passes: drain what is there, wait once if that gave nothing, then drain again. A
  // wait that ends without packets returns 0.
  for (bool waited = false;; waited = true) {
    if (done_) return closed_device();
    std::size_t n = 0;
    while (n < batch.size()) {
      std::size_t size = 0;
      if (const int e = device_->receive_now(batch[n].buffer, size); e != 0) {
        // Packets already taken are delivered, and the error is not reported by this call.
        if (n > 0) break;
        if (done_ || e == tun::kSessionEnded) return closed_device();
        return step_failed(e, "reading the adapter failed");
      }
      if (size == 0) break;
      batch[n++].size = size;
    }
    if (n > 0 || waited) return n;
    if (const int e = device_->wait_readable(wait); e != 0) {
      if (done_) return closed_device();
      return step_failed(e, "waiting for the adapter failed");
    }
  }
}

engine::Status CompatibilityTun::write(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(mu_);
  if (done_) return closed_device();
  if (const int e = device_->send(packet); e != 0) {
    return step_failed(e, "writing to the adapter failed");
  }
  return {};
}

void CompatibilityTun::close() {
  std::call_once(once_, [this] {
    // The order avoids a stall: the flag is set before the wake, so a woken reader sees it, and
    // the exclusive lock is taken last because a waiting reader still holds the shared one.
    done_ = true;
    // A reader waiting on an empty adapter wakes, sees `done_` and leaves at once.
    device_->wake();
    std::unique_lock lock(mu_);
    device_->close();
  });
}

engine::Outcome<AlternativeSession> WireGuardLegacyDevice::start(LegacyDeviceRequest request) {
  const auto uplink = tun::find_interface(request.bind_interface);
  if (uplink.code != 0) return step_failed(uplink.code, "reading the interface table failed");
  if (!uplink.found) return engine::Error::message("uplink interface not found");
  const bool ipv6 = request.peer.family == IpFamily::kV6;

  auto session = std::make_shared<LegacySession>();
  tun::CreateFailure failure;
  auto device =
      tun::TunDevice::create(session->io, request.adapter_name, failure, tun::kLegacyAdapter);
  if (!device) return step_failed(failure.code, "creating the adapter failed");
  if (const int e = device->start_session(); e != 0) {
    // No session owns the adapter yet, so it is closed by hand here.
    device->close();
    return step_failed(e, "starting the adapter's session failed");
  }
  // Taken before the move; the object stays in place inside `CompatibilityTun`, so the reference
  // remains valid for `configure_adapter`.
  tun::TunDevice& adapter = *device;
  session->adapter = std::make_unique<CompatibilityTun>(std::move(device), request.mtu);
  session->uplink = std::make_unique<UplinkBind>(
      session->udp,
      [udp = &session->udp, name = request.bind_interface](bool v6) {
        return pin_to_uplink(*udp, name, v6);
      },
      ipv6);
  wg::DeviceOptions options;
  options.clock = &common::SystemClock::instance();
  options.timestamps = wg::timestamps_from(request.handshake_clock);
  options.mtu = request.mtu;  // the logger stays silent
  // Sealing and opening run beside the TUN reader and the receive loop.
  options.crypto_workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  session->device = std::make_unique<wg::Device>(*session->uplink, *session->adapter, options);
  session->runner = std::make_unique<wg::DeviceRunner>(*session->device, session->adapter.get());

  // From here on every failure closes the device, which removes the adapter.
  auto fail = [&](const engine::Error& e) -> engine::Error {
    session->close();
    return untagged(e);
  };
  if (auto st = configure_adapter(adapter, request); !st) return fail(st.error());
  auto configured = session->device->configure(request.configuration.view());
  // The text holds the private key, so it is cleared before the result is looked at, on success
  // and failure alike.
  request.configuration.clear();
  if (!configured) return fail(configured.error());
  if (auto st = session->runner->start(); !st) return fail(st.error());
  // The lambda's shared pointer keeps the whole session alive until the last copy of the close
  // function is gone.
  return AlternativeSession{request.adapter_name, [session] { session->close(); }};
}

}  // namespace ovrim::routing_core
