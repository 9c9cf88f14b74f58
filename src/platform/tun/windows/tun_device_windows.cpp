// Windows: a Wintun adapter and its packet session; addresses, interface settings and routes
// through the IP Helper; DNS servers as the interface's "NameServer" value of the TCP/IP
// parameters, which every Windows version reads.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>

#include "platform/tun/tun_device.hpp"
#include "platform/tun/windows/wintun_api.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform::tun {

using common::IpFamily;

namespace {

// A stable GUID for an adapter name, so the same name finds the same adapter (and its settings)
// again: two FNV-1a digests of the name with the variant and version bits of a name-based GUID.
GUID guid_for(std::string_view name) {
  auto digest = [&](std::uint64_t h) {
    for (const char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  const std::uint64_t a = digest(0xcbf29ce484222325ULL);
  const std::uint64_t b = digest(0x84222325cbf29ce4ULL);
  GUID g{};
  g.Data1 = static_cast<unsigned long>(a >> 32);
  g.Data2 = static_cast<unsigned short>(a >> 16);
  // Keeps the low 12 bits of the digest and puts version 5 in the top four: low bits 0xABCD become
  // 0x5BCD.
  g.Data3 = static_cast<unsigned short>((a & 0x0FFFU) | 0x5000U);
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b >> (56 - 8 * i));
  // The top two bits become binary 10, the variant mark: 0xFF turns into 0xBF.
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3FU) | 0x80U);
  return g;
}

void to_sockaddr(const common::IpAddress& a, SOCKADDR_INET& out) {
  // The zeroing leaves port, flow information and scope at 0, and the unused part of the union
  // clear for IPv4. The address bytes are then copied unswapped, so they must already be in
  // network order.
  std::memset(&out, 0, sizeof out);
  if (a.family == IpFamily::kV4) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, a.bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, a.bytes.data(), 16);
  }
}

ADDRESS_FAMILY family_code(IpFamily f) { return f == IpFamily::kV4 ? AF_INET : AF_INET6; }

}  // namespace

// Owns the adapter, the session and the event handle. create() fills in the adapter part and
// start_session() the other two, so a device without a session is a normal state that the packet
// methods check for.
struct TunDevice::Impl {
  explicit Impl(asio::io_context& io) : read_event(io) {}
  ~Impl() { close(); }
  // Goes in reverse order of creation: the wait handle first, which cancels a pending receive(),
  // then the session, then the adapter it runs on. Handles are nulled afterwards, so the
  // destructor's second call finds nothing to do.
  void close() {
    std::error_code ignored;
    if (read_event.is_open()) read_event.close(ignored);
    if (session != nullptr) api->end_session(session);
    session = nullptr;
    if (adapter != nullptr) api->close_adapter(adapter);
    adapter = nullptr;
  }
  // Points to the process-wide table of load(); not owned here.
  const wintun::Api* api = nullptr;
  std::string name;
  unsigned index = 0;
  NET_LUID luid{};
  wintun::AdapterHandle adapter = nullptr;
  wintun::SessionHandle session = nullptr;
  // Holds a duplicate of the session's event, so closing it leaves the session's own handle
  // intact.
  asio::windows::object_handle read_event;
  // Slot 0 is IPv4, slot 1 IPv6; true while close() has name servers to clear from the registry.
  bool dns_set[2] = {false, false};
};

TunDevice::TunDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Goes through the device's close(), because the one in Impl does not clear the DNS values.
TunDevice::~TunDevice() { close(); }

const std::string& TunDevice::name() const { return impl_->name; }
const std::string& TunDevice::kernel_name() const { return impl_->name; }
unsigned TunDevice::index() const { return impl_->index; }

std::unique_ptr<TunDevice> TunDevice::create(asio::io_context& io, const std::string& name,
                                             CreateFailure& failure, AdapterKind kind) {
  // Set up front, so a failed library load, creation or index lookup needs to add just the code;
  // only a failed open replaces the step name.
  failure = {"tunAdapterCreate", 0};
  DWORD error = 0;
  const wintun::Api* api = wintun::load(error);
  if (api == nullptr) {
    failure.code = static_cast<int>(error);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(io);
  impl->api = api;
  impl->name = name;
  const std::wstring wide = windows_impl::to_wide(name);
  const GUID guid = guid_for(name);
  const std::wstring tunnel_type = windows_impl::to_wide(kind.tunnel_type);
  impl->adapter =
      api->create_adapter(wide.c_str(), tunnel_type.c_str(), kind.stable_guid ? &guid : nullptr);
  if (impl->adapter == nullptr) {
    // Read before any other call can overwrite the thread's last error.
    const DWORD create_error = ::GetLastError();
    if (create_error != ERROR_ALREADY_EXISTS) {
      failure.code = static_cast<int>(create_error);
      return nullptr;
    }
    // An adapter of this name is already there, so it is taken over instead of failing.
    impl->adapter = api->open_adapter(wide.c_str());
    if (impl->adapter == nullptr) {
      failure = {"tunAdapterOpen", static_cast<int>(::GetLastError())};
      return nullptr;
    }
  }
  api->get_adapter_luid(impl->adapter, &impl->luid);
  NET_IFINDEX index = 0;
  if (const DWORD rc = ::ConvertInterfaceLuidToIndex(&impl->luid, &index); rc != NO_ERROR) {
    failure.code = static_cast<int>(rc);
    // Dropping impl on this return closes the adapter just obtained.
    return nullptr;
  }
  impl->index = index;
  failure = {};
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(impl)));
}

// Needs the adapter from create() and must succeed before packets can flow. Returns 0 or a system
// error code.
int TunDevice::start_session() {
  Impl& d = *impl_;
  d.session = d.api->start_session(d.adapter, kSessionRingCapacity);
  if (d.session == nullptr) return static_cast<int>(::GetLastError());
  HANDLE copy = nullptr;
  // The session owns its event and asio closes whatever handle it is given, so asio gets a copy.
  // SYNCHRONIZE permits the waits, EVENT_MODIFY_STATE the SetEvent in wake().
  if (!::DuplicateHandle(::GetCurrentProcess(), d.api->get_read_wait_event(d.session),
                         ::GetCurrentProcess(), &copy, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                         0)) {
    return static_cast<int>(::GetLastError());
  }
  std::error_code ec;
  d.read_event.assign(copy, ec);
  return ec ? ec.value() : 0;
}

// Adds the addresses of one family and skips the others. Addresses already on the interface but
// not in the list stay. The first real failure ends the loop, with the earlier entries left in
// place.
int TunDevice::set_addresses(IpFamily family, const std::vector<Prefix>& addresses) {
  for (const auto& p : addresses) {
    if (p.address.family != family) continue;
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = impl_->luid;
    to_sockaddr(p.address, row.Address);
    row.OnLinkPrefixLength = p.length;
    // Marks the address usable at once instead of waiting for duplicate address detection.
    row.DadState = IpDadStatePreferred;
    const DWORD rc = ::CreateUnicastIpAddressEntry(&row);
    // An address that already exists counts as set, so the same list can be applied again.
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return static_cast<int>(rc);
  }
  return 0;
}

// Replaces the whole server list of one family; an empty list clears it, which is how close() uses
// this method.
int TunDevice::set_dns(IpFamily family, const std::vector<common::IpAddress>& servers) {
  GUID guid{};
  if (const DWORD rc = ::ConvertInterfaceLuidToGuid(&impl_->luid, &guid); rc != NO_ERROR) {
    return static_cast<int>(rc);
  }
  wchar_t guid_text[64];
  ::StringFromGUID2(guid, guid_text, 64);
  const std::wstring key =
      std::wstring(family == IpFamily::kV4
                       ? L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                       : L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\") +
      guid_text;
  std::string list;
  for (const auto& s : servers) {
    if (!list.empty()) list.push_back(',');
    list += common::format_ip(s);
  }
  const std::wstring value = windows_impl::to_wide(list);
  const LSTATUS rc =
      ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  impl_->dns_set[family == IpFamily::kV4 ? 0 : 1] = !servers.empty();
  return rc == ERROR_SUCCESS ? 0 : static_cast<int>(rc);
}

// Fills in the MTU alone; the other members of settings keep the caller's values.
int TunDevice::read_interface(IpFamily family, InterfaceSettings& settings) {
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family_code(family);
  row.InterfaceLuid = impl_->luid;
  if (const DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR) return static_cast<int>(rc);
  settings.mtu = row.NlMtu;
  return 0;
}

int TunDevice::write_interface(IpFamily family, const InterfaceSettings& settings) {
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family_code(family);
  row.InterfaceLuid = impl_->luid;
  // The current row is read first, so that fields not changed below are written back as they were.
  if (const DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR) return static_cast<int>(rc);
  row.ForwardingEnabled = FALSE;
  // With router discovery, duplicate detection and both managed configuration flags off, the
  // interface takes its setup from this program and not from the network.
  row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
  row.DadTransmits = 0;
  row.ManagedAddressConfigurationSupported = FALSE;
  row.OtherStatefulConfigurationSupported = FALSE;
  // An MTU of 0 means keep the current one.
  if (settings.mtu != 0) row.NlMtu = settings.mtu;
  // Windows would otherwise compute the metric itself and disregard the one set next.
  row.UseAutomaticMetric = FALSE;
  row.Metric = settings.metric;
  if (family == IpFamily::kV4) row.SitePrefixLength = 0;  // required for IPv4 rows
  const DWORD rc = ::SetIpInterfaceEntry(&row);
  return rc == NO_ERROR ? 0 : static_cast<int>(rc);
}

int TunDevice::add_routes(const std::vector<Prefix>& routes, std::uint32_t metric) {
  for (const auto& p : routes) {
    MIB_IPFORWARD_ROW2 row;
    ::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = impl_->luid;
    to_sockaddr(p.address, row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = p.length;
    common::IpAddress on_link;
    // No gateway is given; the next hop takes the destination's family because a row cannot mix
    // the two.
    on_link.family = p.address.family;
    to_sockaddr(on_link, row.NextHop);
    // Windows adds the interface metric to this one when ranking routes: 5 here and 10 on the
    // interface count as 15.
    row.Metric = metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    const DWORD rc = ::CreateIpForwardEntry2(&row);
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return static_cast<int>(rc);
  }
  return 0;
}

// Takes a packet from the ring if there is one and suspends only when it is empty. The buffer must
// stay valid across the suspension.
asio::awaitable<std::pair<std::error_code, std::size_t>> TunDevice::receive(
    std::span<std::uint8_t> buffer) {
  Impl& d = *impl_;
  for (;;) {
    // Checked on each turn, since close() may have ended the session during the wait.
    if (d.session == nullptr)
      co_return std::pair{asio::error::make_error_code(asio::error::bad_descriptor),
                          std::size_t{0}};
    DWORD size = 0;
    BYTE* packet = d.api->receive_packet(d.session, &size);
    if (packet != nullptr) {
      // A packet longer than the buffer is cut: 1500 bytes into 1400 yields 1400, and the rest is
      // lost.
      const std::size_t n = size < buffer.size() ? size : buffer.size();
      std::memcpy(buffer.data(), packet, n);
      // Gives the ring space back, so the copy has to come first.
      d.api->release_receive_packet(d.session, packet);
      co_return std::pair{std::error_code{}, n};
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_ITEMS) {
      co_return std::pair{std::error_code(static_cast<int>(error), std::system_category()),
                          std::size_t{0}};
    }
    // The event only hints at data, so the loop asks the ring again after waking. as_tuple
    // delivers a cancelled wait as an error value instead of an exception.
    auto [ec] = co_await d.read_event.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

int TunDevice::send(std::span<const std::uint8_t> packet) {
  Impl& d = *impl_;
  if (d.session == nullptr) return ERROR_INVALID_HANDLE;
  // Reserves space in the send ring without blocking; a full ring gives null and an error for the
  // caller to handle.
  BYTE* out = d.api->allocate_send_packet(d.session, static_cast<DWORD>(packet.size()));
  if (out == nullptr) return static_cast<int>(::GetLastError());
  std::memcpy(out, packet.data(), packet.size());
  // From here the buffer belongs to Wintun and must not be touched.
  d.api->send_packet(d.session, out);
  return 0;
}

// The non-blocking counterpart of receive(), meant to be paired with wait_readable(). An empty
// ring returns 0 with size 0, and the end of the session has its own result, kSessionEnded.
int TunDevice::receive_now(std::span<std::uint8_t> buffer, std::size_t& size) {
  Impl& d = *impl_;
  size = 0;
  if (d.session == nullptr) return ERROR_INVALID_HANDLE;
  DWORD packet_size = 0;
  BYTE* packet = d.api->receive_packet(d.session, &packet_size);
  if (packet == nullptr) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return kSessionEnded;
    return error == ERROR_NO_MORE_ITEMS ? 0 : static_cast<int>(error);
  }
  // Wintun never hands out an empty packet, so a size of 0 always means "none waiting".
  size = packet_size < buffer.size() ? packet_size : buffer.size();
  std::memcpy(buffer.data(), packet, size);
  d.api->release_receive_packet(d.session, packet);
  return 0;
}

// Blocks the calling thread. A time-out and a signal both return 0, so the caller must ask
// receive_now() whether a packet is there.
int TunDevice::wait_readable(std::chrono::milliseconds wait) {
  Impl& d = *impl_;
  if (d.session == nullptr || !d.read_event.is_open()) return ERROR_INVALID_HANDLE;
  const DWORD rc =
      ::WaitForSingleObject(d.read_event.native_handle(), static_cast<DWORD>(wait.count()));
  if (rc == WAIT_FAILED) return static_cast<int>(::GetLastError());
  return 0;
}

void TunDevice::wake() {
  // Signalling the session's read-wait event wakes every waiting reader; they find the device
  // done and leave.
  if (impl_->read_event.is_open()) ::SetEvent(impl_->read_event.native_handle());
}

void TunDevice::close() {
  if (!impl_) return;
  // Closing the adapter removes it with its addresses and routes; the DNS values of the interface
  // outlive it in the registry and are cleared first.
  if (impl_->adapter != nullptr) {
    // Needs the interface to exist still, as set_dns() derives the registry key from its LUID. It
    // also resets the flag, so a repeated close() skips this.
    if (impl_->dns_set[0]) (void)set_dns(IpFamily::kV4, {});
    if (impl_->dns_set[1]) (void)set_dns(IpFamily::kV6, {});
  }
  impl_->close();
}

}  // namespace ovrim::platform::tun
