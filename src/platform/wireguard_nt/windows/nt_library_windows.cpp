// The driver library loaded from its full path, with our own declarations of its seven documented
// entry points, and the adapter's addresses and interface rows through the IP Helper.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/wireguard_nt/config_block.hpp"
#include "platform/wireguard_nt/nt_api.hpp"

namespace ovrim::platform::wireguard_nt {

namespace {

// The library's documented interface: an opaque adapter handle, the adapter state (down 0, up 1)
// and the configuration as one buffer of the published layout.
using NativeAdapter = void*;
using CreateAdapterFn = NativeAdapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                               const GUID* requested_guid);
using CloseAdapterFn = VOID(WINAPI*)(NativeAdapter adapter);
using GetAdapterLuidFn = VOID(WINAPI*)(NativeAdapter adapter, NET_LUID* luid);
using SetAdapterStateFn = BOOL(WINAPI*)(NativeAdapter adapter, int state);
using GetAdapterStateFn = BOOL(WINAPI*)(NativeAdapter adapter, int* state);
using SetConfigurationFn = BOOL(WINAPI*)(NativeAdapter adapter, const void* config, DWORD bytes);
using GetConfigurationFn = BOOL(WINAPI*)(NativeAdapter adapter, void* config, DWORD* bytes);

constexpr int kStateDown = 0;
constexpr int kStateUp = 1;

// Nothing checks that Fn fits the entry behind the pointer. A wrong type or a wrong slot would
// only show as a broken call at run time.
template <class Fn>
Fn as(void* entry) {
  return reinterpret_cast<Fn>(entry);
}

// Must be called straight after the failed call, since a later system call may overwrite the
// thread's error. A failure that left the error at 0 would look like kErrorSuccess to the caller,
// so 0 becomes kErrorGenFailure, while 5, for example, is returned as 5.
Win32Error last_error() {
  const DWORD e = ::GetLastError();
  return e != 0 ? e : kErrorGenFailure;
}

class WindowsNtApi final : public NtApi {
 public:
  // The slots follow kEntryPointNames, so e[3] is "WireGuardSetAdapterState"; reordering that list
  // means reordering this one. The addresses are copied into typed members, so the caller's array
  // may go away afterwards.
  explicit WindowsNtApi(std::span<void* const, kEntryPointCount> e)
      : create_(as<CreateAdapterFn>(e[0])),
        close_(as<CloseAdapterFn>(e[1])),
        luid_(as<GetAdapterLuidFn>(e[2])),
        set_state_(as<SetAdapterStateFn>(e[3])),
        get_state_(as<GetAdapterStateFn>(e[4])),
        set_config_(as<SetConfigurationFn>(e[5])),
        get_config_(as<GetConfigurationFn>(e[6])) {}

  SysResult<AdapterHandle> create_adapter(const std::u16string& name,
                                          const std::u16string& tunnel_type) override {
    // wchar_t is 16 bits wide on Windows, so the code units copy over one by one and surrogate
    // pairs stay intact.
    const std::wstring n(name.begin(), name.end());
    const std::wstring t(tunnel_type.begin(), tunnel_type.end());
    NativeAdapter adapter = create_(n.c_str(), t.c_str(), nullptr);
    if (adapter == nullptr) return Win32Failure{last_error()};
    return AdapterHandle{adapter};
  }
  void close_adapter(AdapterHandle adapter) override { close_(adapter); }
  std::uint64_t adapter_luid(AdapterHandle adapter) override {
    // The driver's function returns nothing, so no failure can be reported from here; the zeroed
    // value gives a defined result if it writes none.
    NET_LUID luid{};
    luid_(adapter, &luid);
    return luid.Value;
  }
  Win32Error set_adapter_state(AdapterHandle adapter, bool up) override {
    return set_state_(adapter, up ? kStateUp : kStateDown) ? kErrorSuccess : last_error();
  }
  SysResult<bool> adapter_state(AdapterHandle adapter) override {
    int state = kStateDown;
    if (!get_state_(adapter, &state)) return Win32Failure{last_error()};
    return state == kStateUp;
  }
  // The driver reads the buffer as its 8-byte aligned structures: it goes through 64-bit words.
  Win32Error set_configuration(AdapterHandle adapter,
                               std::span<const std::uint8_t> config) override {
    // Rounded up to whole words: 100 bytes take (100 + 7) / 8 = 13 words, or 104 bytes. The vector
    // starts zeroed, so the 4 spare bytes are zero.
    std::vector<std::uint64_t> aligned((config.size() + 7) / 8);
    std::memcpy(aligned.data(), config.data(), config.size());
    // The driver is told the true byte count, not the rounded size of the copy.
    const BOOL ok = set_config_(adapter, aligned.data(), static_cast<DWORD>(config.size()));
    // The error is fetched before the wipe and the vector's release, either of which could disturb
    // the thread's last error.
    const Win32Error e = ok ? kErrorSuccess : last_error();
    // The copy contains the private key, so it is cleared before its memory returns to the heap.
    // The caller's own buffer is left for the caller to clear.
    common::secure_wipe(aligned.data(), aligned.size() * 8);
    return e;
  }
  Win32Error get_configuration(AdapterHandle adapter, std::span<std::uint8_t> buffer) override {
    std::vector<std::uint64_t> aligned((buffer.size() + 7) / 8);
    // Goes in as the capacity of the buffer. On failure the caller's buffer stays untouched and
    // the driver's error is returned.
    DWORD bytes = static_cast<DWORD>(buffer.size());
    if (!get_config_(adapter, aligned.data(), &bytes)) return last_error();
    // The whole buffer is copied, not just the reported byte count. The words started at zero, so
    // whatever the driver left unwritten reaches the caller as zeros and not as old contents.
    std::memcpy(buffer.data(), aligned.data(), buffer.size());
    common::secure_wipe(aligned.data(), aligned.size() * 8);
    return kErrorSuccess;
  }

 private:
  // These point into the loaded library and hold no reference to it, so they are valid only while
  // the module stays loaded.
  CreateAdapterFn create_;
  CloseAdapterFn close_;
  GetAdapterLuidFn luid_;
  SetAdapterStateFn set_state_;
  GetAdapterStateFn get_state_;
  SetConfigurationFn set_config_;
  GetConfigurationFn get_config_;
};

class WindowsNtLibrary final : public NtLibrary {
 public:
  SysResult<ModuleHandle> load(const std::filesystem::path& file) override {
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires a fully qualified path. With these two flags the
    // current folder, the application's folder and PATH are not searched for dependencies.
    HMODULE module =
        ::LoadLibraryExW(file.wstring().c_str(), nullptr,
                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return Win32Failure{last_error()};
    return ModuleHandle{module};
  }
  void* entry_point(ModuleHandle module, const char* name) override {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
  }
  // Gives back the one reference taken by load(). Once the last reference is gone, addresses from
  // entry_point() dangle, so a module that has been bound must not be released.
  void release(ModuleHandle module) override { ::FreeLibrary(static_cast<HMODULE>(module)); }
  std::shared_ptr<NtApi> bind(ModuleHandle,
                              std::span<void* const, kEntryPointCount> entries) override {
    return std::make_shared<WindowsNtApi>(entries);
  }
};

// Any family other than kV4 is treated as IPv6.
ADDRESS_FAMILY family_of(common::IpFamily family) {
  return family == common::IpFamily::kV4 ? AF_INET : AF_INET6;
}

class WindowsAdapterRows final : public AdapterRows {
 public:
  Win32Error add_address(std::uint64_t luid, const common::IpAddress& address,
                         std::uint8_t prefix_length) override {
    MIB_UNICASTIPADDRESS_ROW row;
    // Fills the row with the system's defaults and so has to come before the assignments below,
    // which it would otherwise overwrite.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    if (address.family == common::IpFamily::kV4) {
      row.Address.Ipv4.sin_family = AF_INET;
      // sin_addr is in network byte order and nothing is swapped here, so the first 4 of the
      // address bytes must already be in that order; IPv6 uses all 16.
      std::memcpy(&row.Address.Ipv4.sin_addr, address.bytes.data(), 4);
    } else {
      row.Address.Ipv6.sin6_family = AF_INET6;
      std::memcpy(&row.Address.Ipv6.sin6_addr, address.bytes.data(), 16);
    }
    row.OnLinkPrefixLength = prefix_length;
    row.DadState = IpDadStatePreferred;
    // The IP Helper functions return their error number directly, with 0 for success, so
    // last_error() has no part in this class.
    return CreateUnicastIpAddressEntry(&row);
  }
  SysResult<AdapterInterfaceRow> read_row(std::uint64_t luid, common::IpFamily family) override {
    MIB_IPINTERFACE_ROW row;
    if (const auto e = read_native(luid, family, row); e != 0) return Win32Failure{e};
    AdapterInterfaceRow out;
    out.site_prefix_length = static_cast<std::uint8_t>(row.SitePrefixLength);
    out.mtu = row.NlMtu;
    out.automatic_metric = row.UseAutomaticMetric != FALSE;
    out.metric = row.Metric;
    // Windows knows a third value, RouterDiscoveryDhcp; everything except disabled reads as true.
    out.router_discovery = row.RouterDiscoveryBehavior != RouterDiscoveryDisabled;
    out.dad_transmits = row.DadTransmits;
    out.weak_host_send = row.WeakHostSend != FALSE;
    out.weak_host_receive = row.WeakHostReceive != FALSE;
    return out;
  }
  Win32Error write_row(std::uint64_t luid, common::IpFamily family,
                       const AdapterInterfaceRow& in) override {
    MIB_IPINTERFACE_ROW row;
    // SetIpInterfaceEntry takes a complete row, so the current one is fetched first and the fields
    // that AdapterInterfaceRow does not carry keep their values. If the fetch fails, nothing is
    // written.
    if (const auto e = read_native(luid, family, row); e != 0) return e;
    row.SitePrefixLength = in.site_prefix_length;
    row.NlMtu = in.mtu;
    row.UseAutomaticMetric = in.automatic_metric ? TRUE : FALSE;
    row.Metric = in.metric;
    row.RouterDiscoveryBehavior =
        in.router_discovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
    row.DadTransmits = in.dad_transmits;
    row.WeakHostSend = in.weak_host_send ? TRUE : FALSE;
    row.WeakHostReceive = in.weak_host_receive ? TRUE : FALSE;
    return SetIpInterfaceEntry(&row);
  }

 private:
  static Win32Error read_native(std::uint64_t luid, common::IpFamily family,
                                MIB_IPINTERFACE_ROW& row) {
    // Family and LUID together are the key of the lookup. They are set after the initialisation,
    // which resets the row.
    InitializeIpInterfaceEntry(&row);
    row.Family = family_of(family);
    row.InterfaceLuid.Value = luid;
    return GetIpInterfaceEntry(&row);
  }
};

}  // namespace

NtLibrary& system_nt_library() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // process ends, so callers may hold on to the reference.
  static WindowsNtLibrary library;
  return library;
}

AdapterRows& system_adapter_rows() {
  static WindowsAdapterRows rows;
  return rows;
}

}  // namespace ovrim::platform::wireguard_nt
