#pragma once
// A TUN device: a virtual interface whose packets the program reads and writes. Each step of its
// set-up is its own call so the caller can tag a failure with the step it was in; every step
// answers 0 or the system's error number (errno on Linux, the Windows error number on Windows).
//
// Linux: a /dev/net/tun device configured over rtnetlink in the calling thread's network
// namespace; its DNS servers, which Linux keeps nowhere per interface, go to a stand-in file
// "$OVRIM_ROOT/interfaces/<kernel name>/dns4" (and "dns6"). Windows: a Wintun adapter, with the IP
// Helper for addresses, DNS, interface settings and routes.
//
// `close` removes everything the device put into the system (the device, its addresses, DNS
// settings and routes); the destructor closes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/ip_text.hpp"
#include "platform/tun/route_plan.hpp"

namespace ovrim::platform::tun {

// Windows' packet ring of a session.
inline constexpr std::uint32_t kSessionRingCapacity = 0x800000;

// What `receive_now` answers once the system has ended the device's packet session.
inline constexpr int kSessionEnded = -1;

struct InterfaceSettings {
  std::uint32_t mtu = 0;
  // The interface's metric, automatic metric off (Windows); 0 leaves the system's choice.
  std::uint32_t metric = 0;
};

// What kind of adapter to create. The engine's adapter asks for a GUID derived from its name, so
// the same name finds its settings again; the legacy device's adapter takes what the system gives.
struct AdapterKind {
  std::string_view tunnel_type = "Ovrim";
  bool stable_guid = true;
  // Linux: the system hands over large TCP segments and leaves checksums to the device, which
  // saves it most of its per-packet work; `receive_now` cuts them into packets of the interface's
  // size and finishes the checksums. Only for thread-driven access (`receive_now`, `send`).
  bool segmentation_offload = false;
};
inline constexpr AdapterKind kLegacyAdapter{"OvrimVPN", false, true};

// What creation reports: the stage of the step that failed ("tunAdapterCreate", or
// "tunAdapterOpen" when the adapter already existed and opening it failed) and its number.
struct CreateFailure {
  std::string_view stage;
  int code = 0;
};

class TunDevice {
 public:
  // Creates the device named `name` (the product's interface name). A device of that name that
  // already exists is opened instead where the system allows it (Windows).
  static std::unique_ptr<TunDevice> create(asio::io_context& io, const std::string& name,
                                           CreateFailure& failure, AdapterKind kind = {});
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const;
  const std::string& kernel_name() const;
  unsigned index() const;

  int start_session();
  // Replaces the interface's addresses of one family (an empty list sets none).
  int set_addresses(common::IpFamily family, const std::vector<Prefix>& addresses);
  // Sets the interface's DNS servers of one family; an empty list clears them.
  int set_dns(common::IpFamily family, const std::vector<common::IpAddress>& servers);
  int read_interface(common::IpFamily family, InterfaceSettings& settings);
  // Writes the settings back with the device's values: the MTU, the interface up, no forwarding,
  // no router discovery, no duplicate-address detection.
  int write_interface(common::IpFamily family, const InterfaceSettings& settings);
  // Adds routes of the interface (either family), with the given metric (0: the system's).
  int add_routes(const std::vector<Prefix>& routes, std::uint32_t metric = 0);

  // Waits for the next packet and copies it into `buffer`; a packet longer than the buffer is cut.
  // Ends with an error once the device is closed.
  asio::awaitable<std::pair<std::error_code, std::size_t>> receive(std::span<std::uint8_t> buffer);
  // Writes one packet without waiting; 0, or the error number (the packet is then dropped).
  int send(std::span<const std::uint8_t> packet);

  // Thread-driven access, for a device that no io_context drives (after `start_session`).
  // Takes one waiting packet without blocking: 0 with `size` set to its length (cut to the
  // buffer), 0 with `size` 0 when none waits, kSessionEnded when the system ended the packet
  // session, or another error number.
  int receive_now(std::span<std::uint8_t> buffer, std::size_t& size);
  // Waits up to `wait` until a packet may be waiting, or `wake` was called; 0 also when the time
  // ran out.
  int wait_readable(std::chrono::milliseconds wait);
  // Ends every wait of `wait_readable`, now and later (the device is about to close).
  void wake();

  // Removes the device with everything it put into the system; safe to call more than once.
  void close();

  struct Impl;

 private:
  explicit TunDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrim::platform::tun
