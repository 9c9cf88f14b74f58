// Linux: /dev/net/tun for the packets, rtnetlink for the alias, addresses, MTU and routes, and the
// stand-in DNS file under the machine root.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/netlink/linux/netlink.hpp"
#include "platform/tun/offload.hpp"
#include "platform/tun/tun_device.hpp"

namespace ovrim::platform::tun {

using common::IpFamily;

// The device descriptor has one owner at a time: `fd` from create until start_session, then
// `descriptor`, with `fd` back at -1. close() looks at both, so it works in either state.
struct TunDevice::Impl {
  explicit Impl(asio::io_context& io) : descriptor(io) {}
  std::string name;
  std::string kernel_name;
  unsigned index = 0;
  int fd = -1;
  int wake_fd = -1;  // readable once `wake` was called
  asio::posix::stream_descriptor descriptor;
  netlink::Socket netlink;
  std::filesystem::path dns_folder;  // empty until a DNS file was written
  // With offloads: each read starts with the offload header and may stand for many packets.
  bool offload = false;
  std::vector<std::uint8_t> offload_read;
  OffloadReader offload_packets;
};

namespace {

unsigned char family_code(IpFamily f) { return f == IpFamily::kV4 ? AF_INET : AF_INET6; }

// An unset and an empty variable both count as having no machine root.
std::optional<std::filesystem::path> machine_root() {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || root[0] == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

int write_sysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  if (!out) return errno != 0 ? errno : ENOENT;
  out << value;
  // The flush makes the write happen here, so a value the kernel rejects is reported as EIO rather
  // than lost when the stream is destroyed.
  out.flush();
  return out ? 0 : EIO;
}

// The index alone picks the link. The alias is sent by its length, without a closing NUL.
int set_alias(netlink::Socket& socket, unsigned index, const std::string& alias) {
  netlink::Request r(RTM_NEWLINK, 0);
  ifinfomsg link{};
  link.ifi_index = static_cast<int>(index);
  r.fixed(link);
  r.attr(IFLA_IFALIAS, alias.data(), alias.size());
  return socket.request(r);
}

}  // namespace

TunDevice::TunDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TunDevice::~TunDevice() { close(); }

const std::string& TunDevice::name() const { return impl_->name; }
const std::string& TunDevice::kernel_name() const { return impl_->kernel_name; }
unsigned TunDevice::index() const { return impl_->index; }

// `failure` names the stage from the start, each failing step adds its error number, and only full
// success clears it. The interface is made but still down when this returns; write_interface for
// IPv4 brings it up.
std::unique_ptr<TunDevice> TunDevice::create(asio::io_context& io, const std::string& name,
                                             CreateFailure& failure, AdapterKind kind) {
  failure = {"tunAdapterCreate", 0};
  auto impl = std::make_unique<Impl>(io);
  impl->name = name;
  impl->kernel_name = kernel_name_for(name);
  if (const int e = netlink::Socket::open(impl->netlink); e != 0) {
    failure.code = e;
    return nullptr;
  }
  // Non-blocking mode is what lets receive_now return at once when no packet is waiting.
  impl->fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (impl->fd < 0) {
    failure.code = errno;
    return nullptr;
  }
  // From here on an early return destroys `device`, whose destructor closes the descriptor and so
  // deletes an interface that was already made.
  std::unique_ptr<TunDevice> device(new TunDevice(std::move(impl)));
  Impl& d = *device->impl_;
  ifreq request{};
  // IFF_NO_PI leaves out the protocol prefix, so without offloads a read starts with the first
  // byte of the IP header.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (kind.segmentation_offload) request.ifr_flags |= IFF_VNET_HDR;
  // The copy includes the closing NUL. ifr_name holds 16 bytes, so the kernel name may have 15 at
  // most.
  std::memcpy(request.ifr_name, d.kernel_name.c_str(), d.kernel_name.size() + 1);
  if (::ioctl(d.fd, TUNSETIFF, &request) != 0) {
    failure.code = errno;
    return nullptr;
  }
  if (kind.segmentation_offload) {
    // Without the offloads the header still comes, with nothing to do in it.
    (void)::ioctl(d.fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    d.offload = true;
    // One read may return a TCP packet far larger than the MTU, still to be cut into segments,
    // hence 64 KiB of room behind the header.
    d.offload_read.resize(kOffloadHeaderSize + 65536);
  }
  d.index = ::if_nametoindex(d.kernel_name.c_str());
  if (d.index == 0) {
    failure.code = errno;
    return nullptr;
  }
  if (const int e = set_alias(d.netlink, d.index, d.name); e != 0) {
    failure.code = e;
    return nullptr;
  }
  failure = {};
  return device;
}

// Must follow create and come before any receive or send, which need the open descriptor. A second
// call gets EBADF, since `fd` was already given away.
int TunDevice::start_session() {
  Impl& d = *impl_;
  if (d.fd < 0) return EBADF;
  std::error_code ec;
  d.descriptor.assign(d.fd, ec);
  // When assign fails, `fd` keeps its value and close() still closes it.
  if (ec) return ec.value();
  d.fd = -1;  // owned by the descriptor from now on
  d.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return d.wake_fd < 0 ? errno : 0;
}

// Entries of the other family are skipped, so a mixed list can be passed once per family. The
// first error ends the loop, and addresses set before it stay. Because of NLM_F_REPLACE, setting
// the same address again is no error.
int TunDevice::set_addresses(IpFamily family, const std::vector<Prefix>& addresses) {
  for (const auto& p : addresses) {
    if (p.address.family != family) continue;
    netlink::Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    ifaddrmsg a{};
    a.ifa_family = family_code(family);
    a.ifa_prefixlen = p.length;
    a.ifa_index = impl_->index;
    // The tunnel's addresses are its own: no duplicate-address detection to wait for.
    if (family == IpFamily::kV6) a.ifa_flags = IFA_F_NODAD;
    r.fixed(a);
    const auto octets = p.address.octets();
    // The kernel refuses an IPv4 address without IFA_LOCAL. IFA_ADDRESS could name a different
    // peer; the same value in both means there is none. IPv6 needs IFA_ADDRESS alone.
    if (family == IpFamily::kV4) r.attr(IFA_LOCAL, octets.data(), octets.size());
    r.attr(IFA_ADDRESS, octets.data(), octets.size());
    if (const int e = impl_->netlink.request(r); e != 0) return e;
  }
  return 0;
}

int TunDevice::set_dns(IpFamily family, const std::vector<common::IpAddress>& servers) {
  const auto root = machine_root();
  if (!root) return 0;  // no simulated machine: nobody reads interface DNS settings here
  Impl& d = *impl_;
  const auto folder = *root / "interfaces" / d.kernel_name;
  const auto file = folder / (family == IpFamily::kV4 ? "dns4" : "dns6");
  std::error_code ec;
  if (servers.empty()) {
    // An empty list takes the setting back. A file that was not there is no error, as remove then
    // leaves `ec` clear.
    std::filesystem::remove(file, ec);
    return ec ? ec.value() : 0;
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.value();
  // Noted before the file is written, so close() removes the folder even when the write fails.
  d.dns_folder = folder;
  std::string text = "alias " + d.name + "\n";
  for (const auto& s : servers) text += "nameserver " + common::format_ip(s) + "\n";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  return out ? 0 : EIO;
}

// Fills in only the MTU, as the two families keep it in different places: IPv6 has its own value
// per device under /proc, while for IPv4 the link's MTU is taken.
int TunDevice::read_interface(IpFamily family, InterfaceSettings& settings) {
  Impl& d = *impl_;
  if (family == IpFamily::kV6) {
    std::ifstream in("/proc/sys/net/ipv6/conf/" + d.kernel_name + "/mtu");
    if (!in) return ENOENT;  // IPv6 is off for the device or the system
    in >> settings.mtu;
    return in ? 0 : EIO;
  }
  netlink::Request r(RTM_GETLINK, 0);
  ifinfomsg link{};
  link.ifi_index = static_cast<int>(d.index);
  r.fixed(link);
  bool seen = false;
  const int e = d.netlink.dump(r, [&](const netlink::Message& m) {
    const auto info = m.fixed<ifinfomsg>();
    // The request does not rely on the kernel to filter the dump: links with another index are
    // passed over here.
    if (!info || info->ifi_index != static_cast<int>(d.index)) return;
    if (const auto mtu = m.attributes(sizeof(ifinfomsg)).find(IFLA_MTU)) {
      settings.mtu = mtu->u32().value_or(0);
      seen = true;
    }
  });
  if (e != 0) return e;
  // The dump went well but held no MTU for this index, as when the device has vanished.
  return seen ? 0 : ENODEV;
}

// An MTU of 0 means leave it as it is. The IPv4 call also brings the device up, so it has to come
// before add_routes, which fails with ENETDOWN on a device that is down.
int TunDevice::write_interface(IpFamily family, const InterfaceSettings& settings) {
  Impl& d = *impl_;
  if (family == IpFamily::kV6) {
    const std::string conf = "/proc/sys/net/ipv6/conf/" + d.kernel_name + "/";
    for (const auto& [key, value] : {std::pair{"forwarding", "0"}, std::pair{"accept_ra", "0"},
                                     std::pair{"dad_transmits", "0"}}) {
      if (const int e = write_sysctl(conf + key, value); e != 0) return e;
    }
    return settings.mtu != 0 ? write_sysctl(conf + "mtu", std::to_string(settings.mtu)) : 0;
  }
  if (const int e = write_sysctl("/proc/sys/net/ipv4/conf/" + d.kernel_name + "/forwarding", "0");
      e != 0) {
    return e;
  }
  netlink::Request r(RTM_NEWLINK, 0);
  ifinfomsg link{};
  link.ifi_index = static_cast<int>(d.index);
  link.ifi_flags = IFF_UP;
  // The change mask limits the request to the IFF_UP bit; the link's other flags stay as they are.
  link.ifi_change = IFF_UP;
  r.fixed(link);
  if (settings.mtu != 0) r.attr_u32(IFLA_MTU, settings.mtu);
  return d.netlink.request(r);
}

// NLM_F_EXCL makes a route that already exists an error instead of replacing it. The loop stops at
// the first failure, and the routes added before it stay until the device is closed.
int TunDevice::add_routes(const std::vector<Prefix>& routes, std::uint32_t metric) {
  for (const auto& p : routes) {
    netlink::Request r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg rt{};
    rt.rtm_family = family_code(p.address.family);
    rt.rtm_dst_len = p.length;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_STATIC;
    // The routes have no gateway: for IPv4, link scope says that the destination is reached
    // directly on the device.
    rt.rtm_scope = p.address.family == IpFamily::kV4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    r.fixed(rt);
    const auto octets = p.address.octets();
    r.attr(RTA_DST, octets.data(), octets.size());
    r.attr_u32(RTA_OIF, impl_->index);
    // Without this attribute the kernel picks its own default priority.
    if (metric != 0) r.attr_u32(RTA_PRIORITY, metric);
    if (const int e = impl_->netlink.request(r); e != 0) return e;
  }
  return 0;
}

// Reads straight from the descriptor, so with offloads on the bytes begin with the offload header;
// receive_now is the one that splits such reads. An error, such as the device being closed during
// the wait, comes back in the pair and is not thrown.
asio::awaitable<std::pair<std::error_code, std::size_t>> TunDevice::receive(
    std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

int TunDevice::send(std::span<const std::uint8_t> packet) {
  if (!impl_->descriptor.is_open()) return EBADF;
  const int fd = impl_->descriptor.native_handle();
  if (impl_->offload) {
    // An empty header: a whole packet with its checksums done.
    std::uint8_t header[kOffloadHeaderSize] = {};
    // The device takes each write as one packet, so header and packet must leave in a single call.
    iovec parts[2] = {{header, sizeof header},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const ssize_t n = ::writev(fd, parts, 2);
    if (n < 0) return errno;
    return static_cast<std::size_t>(n) == sizeof header + packet.size() ? 0 : EIO;
  }
  const ssize_t n = ::write(fd, packet.data(), packet.size());
  if (n < 0) return errno;
  return static_cast<std::size_t>(n) == packet.size() ? 0 : EIO;
}

// Returns 0 with `size` 0 when nothing is waiting, so callers must look at both. Follow it with
// wait_readable to sleep until there is more.
int TunDevice::receive_now(std::span<std::uint8_t> buffer, std::size_t& size) {
  size = 0;
  Impl& d = *impl_;
  if (!d.descriptor.is_open()) return EBADF;
  const int fd = d.descriptor.native_handle();
  if (!d.offload) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      size = static_cast<std::size_t>(n);
      return 0;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
  }
  // Packets left over from the last read are handed out before the next read, which keeps their
  // order. The loop ends with a packet that fits, with nothing left to read, or with an error.
  for (;;) {
    if (!d.offload_packets.empty()) {
      size = d.offload_packets.next(buffer);
      if (size != 0) return 0;
      continue;  // too large for the buffer: dropped
    }
    const ssize_t n = ::read(fd, d.offload_read.data(), d.offload_read.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    // A malformed read is dropped whole; the next one is tried.
    (void)d.offload_packets.load(std::span(d.offload_read.data(), static_cast<std::size_t>(n)));
  }
}

// A packet, a wake, a timeout and a signal all give 0; the caller finds out which by trying
// receive_now. Nothing here reads the wake descriptor empty, so after one wake() each later wait
// returns at once.
int TunDevice::wait_readable(std::chrono::milliseconds wait) {
  if (!impl_->descriptor.is_open()) return EBADF;
  pollfd fds[2] = {{impl_->descriptor.native_handle(), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  const nfds_t n = impl_->wake_fd >= 0 ? 2 : 1;
  if (::poll(fds, n, static_cast<int>(wait.count())) < 0 && errno != EINTR) return errno;
  return 0;
}

void TunDevice::wake() {
  if (impl_->wake_fd < 0) return;
  // An eventfd takes an eight-byte number and adds it to its counter; any value above zero makes
  // it readable.
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

// Can be called again, and is by the destructor: each descriptor is marked as closed and the
// folder path is cleared once handled.
void TunDevice::close() {
  if (!impl_) return;
  Impl& d = *impl_;
  // Closing the last descriptor of a TUN device that is not persistent deletes the device, and
  // with it its addresses and routes.
  std::error_code ignored;
  // This also ends a receive that is still waiting, with an error.
  if (d.descriptor.is_open()) d.descriptor.close(ignored);
  if (d.fd >= 0) {
    ::close(d.fd);
    d.fd = -1;
  }
  if (d.wake_fd >= 0) {
    ::close(d.wake_fd);
    d.wake_fd = -1;
  }
  if (!d.dns_folder.empty()) {
    std::filesystem::remove_all(d.dns_folder, ignored);
    d.dns_folder.clear();
  }
}

}  // namespace ovrim::platform::tun
