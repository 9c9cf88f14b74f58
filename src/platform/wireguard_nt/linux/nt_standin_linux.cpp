// The Linux stand-in of the driver: an adapter is a TUN device in the calling thread's network
// namespace with our own WireGuard core on it. The configuration arrives as the driver's buffer
// and is read back at its offsets; the "library" is any file, and it exports all seven names.

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "engine/wireguard/device.hpp"
#include "engine/wireguard/runner.hpp"
#include "engine/wireguard/udp_bind.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "platform/tun/tun_device.hpp"
#include "platform/wireguard_nt/config_block.hpp"
#include "platform/wireguard_nt/nt_api.hpp"
#include "routing_core/legacy_wireguard_device.hpp"

namespace ovrim::platform::wireguard_nt {

namespace wg = engine::wireguard;
namespace tun = platform::tun;

namespace {

constexpr Win32Error kErrorModuleNotFound = 126;
constexpr Win32Error kErrorInvalidHandle = 6;
// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

// Works on UTF-16 units, not characters: a character outside ASCII becomes '?', and one stored as
// a surrogate pair becomes two.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// A positive system code is passed on as the same number, without translation to a Windows code;
// anything else becomes the general failure.
Win32Error error_of(const engine::Error& e) {
  const auto code = e.system_code();
  return code && *code > 0 ? static_cast<Win32Error>(*code) : kErrorGenFailure;
}

// One adapter: the TUN, the core on it and the configuration the core was given.
struct StandinAdapter {
  // Declared first so that it is destroyed last, after the TUN that was created on it.
  asio::io_context io;  // the TUN's; never run: the core's own threads drive it
  std::unique_ptr<routing_core::CompatibilityTun> tun;
  unsigned index = 0;
  tun::TunDevice* device_rows = nullptr;                 // owned by `tun`
  std::map<common::IpFamily, AdapterInterfaceRow> rows;  // what Linux has no place for
  wg::UdpBind udp;
  // Built on `udp` and `tun`, so it is declared after both and destroyed before them. The runner
  // in turn works on this device and comes next.
  std::unique_ptr<wg::Device> device;
  std::unique_ptr<wg::DeviceRunner> runner;
  // Empty until a configuration has been accepted; get_configuration answers from it.
  std::optional<ParsedConfig> config;
  bool up = false;

  // The runner stops first, because its threads use the TUN and the socket. Only then are those
  // closed, and the remaining members go in reverse order of declaration.
  ~StandinAdapter() {
    if (runner) runner->stop();
    runner.reset();
    if (tun) tun->close();
    udp.close();
  }
};

// Translates the parsed buffer into the core's own settings, passing on the flagged fields only.
// Flags 10 give a private key and replace_peers, and leave the listen port unset.
wg::UapiSet uapi_of(const ParsedConfig& c) {
  wg::UapiSet set;
  if (c.interface_flags & kInterfaceHasPrivateKey) {
    wg::PrivateKey key;
    std::copy(c.private_key.begin(), c.private_key.end(), key.data());
    set.private_key = key;
  }
  if (c.interface_flags & kInterfaceHasListenPort) set.listen_port = c.listen_port;
  set.replace_peers = (c.interface_flags & kInterfaceReplacePeers) != 0;
  if (c.peer_count == 1) {
    wg::UapiPeer peer;
    peer.public_key = c.public_key;
    peer.replace_allowed_ips = (c.peer_flags & kPeerReplaceAllowedIps) != 0;
    // The flag alone is not enough: the parser leaves the endpoint empty when the address family
    // is unknown.
    if ((c.peer_flags & kPeerHasEndpoint) && c.endpoint) {
      peer.endpoint = wg::Endpoint{*c.endpoint, c.endpoint_port};
    }
    if (c.peer_flags & kPeerHasPersistentKeepalive) {
      peer.persistent_keepalive = c.persistent_keepalive;
    }
    for (const auto& a : c.allowed_ips) peer.allowed_ips.push_back({a.address, a.prefix_length});
    set.peers.push_back(std::move(peer));
  }
  return set;
}

class StandinApi final : public NtApi {
 public:
  // The adapter whose LUID this is, for the row operations; `fn` runs under the registry's lock.
  template <class Fn>
  Win32Error with_adapter(std::uint64_t luid, Fn fn) {
    // Holding the lock while `fn` runs keeps close_adapter from taking the adapter away meanwhile.
    // The mutex is not recursive, so `fn` must not call back into methods that lock it. The map is
    // keyed by handle, hence the search through all adapters by LUID.
    std::lock_guard lock(mu_);
    for (auto& [handle, adapter] : adapters_) {
      if (net::linux_impl::luid_of(adapter->index) == luid) return fn(*adapter);
    }
    return net::kErrorNotFound;
  }

  SysResult<AdapterHandle> create_adapter(const std::u16string& name,
                                          const std::u16string& tunnel_type) override {
    // The adapter is assembled completely before the lock is taken, so other calls never find a
    // half-built one. Any early return drops it again.
    auto adapter = std::make_unique<StandinAdapter>();
    tun::CreateFailure failure;
    const auto type = narrow(tunnel_type);
    auto device =
        tun::TunDevice::create(adapter->io, narrow(name), failure, tun::AdapterKind{type, false});
    if (!device)
      return Win32Failure{failure.code > 0 ? Win32Error(failure.code) : kErrorGenFailure};
    if (const int e = device->start_session(); e != 0) {
      // The adapter does not own the device yet, so its destructor would not close it; that has to
      // happen here.
      device->close();
      return Win32Failure{static_cast<Win32Error>(e)};
    }
    adapter->index = device->index();
    // The raw pointer must be taken before the next line moves the device into the wrapper. The
    // row operations need it to reach the TUN's own interface.
    adapter->device_rows = device.get();
    adapter->tun = std::make_unique<routing_core::CompatibilityTun>(std::move(device), 1420);
    wg::DeviceOptions options;
    options.clock = &common::SystemClock::instance();
    adapter->device = std::make_unique<wg::Device>(adapter->udp, *adapter->tun, options);
    adapter->runner = std::make_unique<wg::DeviceRunner>(*adapter->device, adapter->tun.get());
    std::lock_guard lock(mu_);
    // The adapter's address serves as its handle. It is read before the move empties the
    // unique_ptr.
    auto* handle = adapter.get();
    adapters_[handle] = std::move(adapter);
    return AdapterHandle{handle};
  }

  void close_adapter(AdapterHandle handle) override {
    // Declared outside the locked block so that the adapter is destroyed after the lock is
    // released. Stopping its runner therefore does not hold up calls on other adapters. An unknown
    // or already closed handle is ignored.
    std::unique_ptr<StandinAdapter> gone;
    {
      std::lock_guard lock(mu_);
      const auto it = adapters_.find(handle);
      if (it == adapters_.end()) return;
      gone = std::move(it->second);
      adapters_.erase(it);
    }
  }

  std::uint64_t adapter_luid(AdapterHandle handle) override {
    auto* a = find(handle);
    return a != nullptr ? net::linux_impl::luid_of(a->index) : 0;
  }

  Win32Error set_adapter_state(AdapterHandle handle, bool up) override {
    auto* a = find(handle);
    if (a == nullptr) return kErrorInvalidHandle;
    // Asking for the current state again succeeds without touching the runner. `up` changes only
    // after a successful start, so a failed start can be tried again.
    if (up == a->up) return kErrorSuccess;
    if (up) {
      if (auto st = a->runner->start(); !st) return error_of(st.error());
    } else {
      a->runner->stop();
    }
    a->up = up;
    return kErrorSuccess;
  }

  SysResult<bool> adapter_state(AdapterHandle handle) override {
    auto* a = find(handle);
    if (a == nullptr) return Win32Failure{kErrorInvalidHandle};
    return a->up;
  }

  Win32Error set_configuration(AdapterHandle handle,
                               std::span<const std::uint8_t> buffer) override {
    auto* a = find(handle);
    if (a == nullptr) return kErrorInvalidHandle;
    // The buffer is parsed, then applied, then remembered. If either of the first two steps fails,
    // the stored configuration stays the earlier one; both failures report the same code.
    auto parsed = parse_config_block(buffer);
    if (!parsed) return kErrorInvalidParameter;
    if (auto st = a->device->configure(uapi_of(*parsed)); !st) return kErrorInvalidParameter;
    a->config = std::move(parsed);
    return kErrorSuccess;
  }

  Win32Error get_configuration(AdapterHandle handle, std::span<std::uint8_t> buffer) override {
    auto* a = find(handle);
    if (a == nullptr) return kErrorInvalidHandle;
    if (buffer.size() < kConfigBlockSize) return kErrorMoreData;
    // Clears the whole buffer, including any room beyond the 264 bytes. Before a usable
    // configuration exists the caller gets success and zeros, which read back as an interface
    // without a peer.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    if (!a->config || !a->config->endpoint) return kErrorSuccess;
    const auto& c = *a->config;
    const Key32 no_key{};
    // Only the public key, endpoint address and port come from the stored configuration; the
    // flags, keepalive and allowed IPs are the ones write_config_block puts in for any peer.
    auto block = write_config_block({std::span<const std::uint8_t, 32>(no_key),
                                     std::span<const std::uint8_t, 32>(c.public_key), *c.endpoint,
                                     c.endpoint_port});
    // The driver never hands the private key back.
    std::copy(block.bytes.begin(), block.bytes.end(), buffer.begin());
    // Has to follow the copy, because the block carries zero in this field and would overwrite the
    // time.
    set_last_handshake(buffer, last_handshake(*a, c.public_key));
    return kErrorSuccess;
  }

 private:
  // The lock covers the lookup alone. The returned pointer is good only until close_adapter
  // removes that adapter, so a handle must not be closed while another call is still using it.
  StandinAdapter* find(AdapterHandle handle) {
    std::lock_guard lock(mu_);
    const auto it = adapters_.find(handle);
    return it == adapters_.end() ? nullptr : it->second.get();
  }

  // The peer's last handshake on the wall clock, in the driver's 100-ns units since 1601.
  static std::uint64_t last_handshake(StandinAdapter& a, const Key32& peer) {
    const auto status = a.device->peer_status(peer);
    if (!status || !status->last_handshake) return 0;
    const auto& clock = common::SystemClock::instance();
    // The core keeps the handshake on the monotonic clock, which has no calendar date. Its age is
    // taken on that clock and subtracted from the wall clock.
    const auto age = clock.monotonic_now() - *status->last_handshake;
    const auto wall =
        clock.system_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    const auto units =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() / 100;
    // For a handshake one second after the start of 1970, 10000000 units plus the offset give
    // 116444736010000000. A wall time at or before 1970 gives 0, the same as no handshake.
    return units > 0 ? static_cast<std::uint64_t>(units) + kUnixEpochIn100ns : 0;
  }

  // Guards the map. Methods that go through find work on the adapter after releasing it.
  std::mutex mu_;
  std::map<AdapterHandle, std::unique_ptr<StandinAdapter>> adapters_;
};

// The library and the row operations share this one instance; that is how a LUID given to
// StandinRows finds an adapter created through the API.
StandinApi& standin_api() {
  static StandinApi api;
  return api;
}

class StandinRows final : public AdapterRows {
 public:
  Win32Error add_address(std::uint64_t luid, const common::IpAddress& address,
                         std::uint8_t prefix_length) override {
    return standin_api().with_adapter(luid, [&](StandinAdapter& a) -> Win32Error {
      const int e =
          a.device_rows->set_addresses(address.family, {tun::Prefix{address, prefix_length}});
      return e == 0 ? kErrorSuccess : net::linux_impl::route_error(e);
    });
  }
  SysResult<AdapterInterfaceRow> read_row(std::uint64_t luid, common::IpFamily family) override {
    // Filled by reference from inside the callback, which has finished by the time with_adapter
    // returns.
    AdapterInterfaceRow row;
    const auto e = standin_api().with_adapter(luid, [&](StandinAdapter& a) -> Win32Error {
      tun::InterfaceSettings settings;
      if (const int r = a.device_rows->read_interface(family, settings); r != 0) {
        return net::linux_impl::route_error(r);
      }
      const auto it = a.rows.find(family);
      // The remembered row supplies the fields Linux does not keep, then the live MTU replaces the
      // remembered one. If no row was written, the other fields keep their defaults.
      if (it != a.rows.end()) row = it->second;
      row.mtu = settings.mtu;
      return kErrorSuccess;
    });
    if (e != 0) return Win32Failure{e};
    return row;
  }
  Win32Error write_row(std::uint64_t luid, common::IpFamily family,
                       const AdapterInterfaceRow& row) override {
    return standin_api().with_adapter(luid, [&](StandinAdapter& a) -> Win32Error {
      // An automatic metric is handed over as 0, whatever number the row carries.
      tun::InterfaceSettings settings{row.mtu, row.automatic_metric ? 0 : row.metric};
      if (const int r = a.device_rows->write_interface(family, settings); r != 0) {
        return net::linux_impl::route_error(r);
      }
      // Remembered only after the device accepted the settings, so a failed write does not show up
      // in read_row.
      a.rows[family] = row;
      return kErrorSuccess;
    });
  }
};

class StandinLibrary final : public NtLibrary {
 public:
  SysResult<ModuleHandle> load(const std::filesystem::path& file) override {
    // Opening the file is the whole check; its contents are never read. O_NOFOLLOW makes a path
    // whose last component is a symbolic link fail, and any failure is reported as module not
    // found.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Win32Failure{kErrorModuleNotFound};
    ::close(fd);
    return ModuleHandle{&module_};
  }
  void* entry_point(ModuleHandle module, const char*) override {
    // The name is ignored, so every entry point resolves to the same non-null address. It is a
    // marker, not a function, and must not be called; bind ignores the table as well.
    return module == &module_ ? &module_ : nullptr;
  }
  void release(ModuleHandle) override {}
  std::shared_ptr<NtApi> bind(ModuleHandle, std::span<void* const, kEntryPointCount>) override {
    // The process's one stand-in driver, never released.
    return std::shared_ptr<NtApi>(&standin_api(), [](NtApi*) {});
  }

 private:
  // Its value is unused; its address is the module handle.
  char module_ = 0;
};

}  // namespace

AdapterRows& system_adapter_rows() {
  static StandinRows rows;
  return rows;
}

NtLibrary& system_nt_library() {
  static StandinLibrary library;
  return library;
}

}  // namespace ovrim::platform::wireguard_nt
