#pragma once
// The kernel WireGuard adapter as the service drives it: the seven entry points of the driver
// library, and what the service does to the adapter's addresses and interface rows beside them.
//
// Windows: the entry points resolved from the loaded library and the IP Helper calls.
// Linux: a stand-in that creates a TUN device in the calling thread's network namespace and runs
// our own WireGuard core on it, configured from the very configuration buffer the Windows driver
// would take (read back at its offsets); interface rows keep what Linux has (the MTU) and model
// the rest per adapter.
//
// Failures are Windows error numbers (the Linux stand-in answers with the same numbers).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/ip_text.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform::wireguard_nt {

// The names the library must export, in the order the service resolves them.
inline constexpr const char* kEntryPointNames[] = {
    "WireGuardCreateAdapter",   "WireGuardCloseAdapter",    "WireGuardGetAdapterLUID",
    "WireGuardSetAdapterState", "WireGuardGetAdapterState", "WireGuardSetConfiguration",
    "WireGuardGetConfiguration"};
inline constexpr std::size_t kEntryPointCount = std::size(kEntryPointNames);

// What adapter creation reports when the system's registry is damaged.
inline constexpr Win32Error kErrorRegistryCorrupt = 1009;
inline constexpr Win32Error kErrorMoreData = 234;

using AdapterHandle = void*;

class NtApi {
 public:
  virtual ~NtApi() = default;
  // "WireGuardCreateAdapter"(name, tunnel type, no requested GUID).
  virtual SysResult<AdapterHandle> create_adapter(const std::u16string& name,
                                                  const std::u16string& tunnel_type) = 0;
  virtual void close_adapter(AdapterHandle adapter) = 0;
  virtual std::uint64_t adapter_luid(AdapterHandle adapter) = 0;
  virtual Win32Error set_adapter_state(AdapterHandle adapter, bool up) = 0;
  virtual SysResult<bool> adapter_state(AdapterHandle adapter) = 0;
  virtual Win32Error set_configuration(AdapterHandle adapter,
                                       std::span<const std::uint8_t> config) = 0;
  // Fills `buffer`; `kErrorMoreData` when the configuration does not fit.
  virtual Win32Error get_configuration(AdapterHandle adapter, std::span<std::uint8_t> buffer) = 0;
};

// An interface row of one family as the service writes it (MIB_IPINTERFACE_ROW's fields).
struct AdapterInterfaceRow {
  std::uint8_t site_prefix_length = 0;
  std::uint32_t mtu = 0;
  bool automatic_metric = true;
  std::uint32_t metric = 0;
  bool router_discovery = true;
  std::uint32_t dad_transmits = 1;
  bool weak_host_send = false;
  bool weak_host_receive = false;

  friend bool operator==(const AdapterInterfaceRow&, const AdapterInterfaceRow&) = default;
};

// The adapter's addresses and interface rows, by the adapter's LUID.
class AdapterRows {
 public:
  virtual ~AdapterRows() = default;
  // CreateUnicastIpAddressEntry with the duplicate-address state "preferred".
  virtual Win32Error add_address(std::uint64_t luid, const common::IpAddress& address,
                                 std::uint8_t prefix_length) = 0;
  virtual SysResult<AdapterInterfaceRow> read_row(std::uint64_t luid, common::IpFamily family) = 0;
  virtual Win32Error write_row(std::uint64_t luid, common::IpFamily family,
                               const AdapterInterfaceRow& row) = 0;
};

// Opening the driver library and resolving its entry points.
using ModuleHandle = void*;

class NtLibrary {
 public:
  virtual ~NtLibrary() = default;
  // Loads the library from its full path, searching its dependencies only in its own folder and
  // the system folder.
  virtual SysResult<ModuleHandle> load(const std::filesystem::path& file) = 0;
  // The address of an exported name; nullptr when the library does not export it.
  virtual void* entry_point(ModuleHandle module, const char* name) = 0;
  virtual void release(ModuleHandle module) = 0;
  // The table over the resolved entry points (in `kEntryPointNames` order). The library stays
  // loaded for the rest of the process.
  virtual std::shared_ptr<NtApi> bind(ModuleHandle module,
                                      std::span<void* const, kEntryPointCount> entry_points) = 0;
};

// The system's library loader and adapter rows.
NtLibrary& system_nt_library();
AdapterRows& system_adapter_rows();

}  // namespace ovrim::platform::wireguard_nt
