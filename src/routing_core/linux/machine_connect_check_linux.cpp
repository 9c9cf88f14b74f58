/*
 * Decides whether a socket may connect to its peer by evaluating the machine's stored filters
 * inside this process. The installed hook finds the store file on each connect, the socket and
 * peer are described as a Flow, and that Flow is judged against the state read from the file. A
 * refusal comes back as an EACCES system error, so callers see it like a connect the system
 * denied.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/filtering.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/net/linux/rtnl_rows.hpp"
#include "platform/net/net_tables.hpp"
#include "routing_core/linux/store_connect_check.hpp"
#include "routing_core/machine_connect_check.hpp"

namespace ovrim::routing_core {

namespace {

std::uint32_t host_order_v4(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

bool is_loopback(const common::IpAddress& ip) {
  if (ip.family == common::IpFamily::kV4) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

// The index of the interface the socket is pinned to; else the system's choice for `peer`.
std::uint32_t flow_interface(int fd, const common::IpAddress& peer) {
  char name[IF_NAMESIZE + 1] = {};
  // The byte held back keeps the zero-filled name terminated whatever length the kernel writes.
  socklen_t size = sizeof(name) - 1;
  // An unpinned socket yields an empty name and falls through to the route lookup for the peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &size) == 0 && name[0] != '\0') {
    return ::if_nametoindex(name);
  }
  auto best = platform::net::system_net_tables().best_interface(peer);
  return best ? *best : 0;
}

}  // namespace

platform::linux_impl::Flow connect_flow(const engine::SocketInfo& socket,
                                        const engine::SocketAddress& peer) {
  platform::linux_impl::Flow flow;
  flow.outbound = true;
  flow.ipv6 = peer.ip.family == common::IpFamily::kV6;
  flow.protocol = socket.network == engine::Network::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  flow.remote_port = peer.port;
  if (flow.ipv6) {
    std::copy(peer.ip.bytes.begin(), peer.ip.bytes.end(), flow.remote_v6.begin());
  } else {
    flow.remote_v4 = host_order_v4(peer.ip.octets());
  }
  flow.loopback = is_loopback(peer.ip);
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  // If this fails, the local address and port keep their defaults and the check still runs.
  if (::getsockname(socket.handle, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (local.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(local);
      flow.local_port = ntohs(in.sin_port);
      flow.local_v4 = ntohl(in.sin_addr.s_addr);
    } else if (local.ss_family == AF_INET6) {
      flow.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
  }
  const std::uint32_t index = flow_interface(socket.handle, peer.ip);
  // Index 0 means no interface was found, so it is passed on as 0 and never looked up.
  flow.local_interface = index == 0 ? 0 : platform::net::linux_impl::luid_of(index);
  if (auto app = platform::application_id_from_file("/proc/self/exe")) flow.app_id = app->bytes;
  flow.user_sid = platform::linux_impl::sid_text_for_uid(::geteuid());
  return flow;
}

engine::Status check_connect_against_store(const std::filesystem::path& store_file,
                                           const engine::SocketInfo& socket,
                                           const engine::SocketAddress& peer) {
  const auto state = platform::linux_impl::read_enforced_state(store_file);
  // Fails closed: a store that yields no state refuses the connect just as a blocking filter does.
  if (state && !platform::linux_impl::flow_blocked(*state, connect_flow(socket, peer))) return {};
  return engine::Error::system(EACCES, "the machine's filters block the connection");
}

void install_machine_connect_check() {
  // The store is looked up per call, not at install, so one that appears later still takes effect.
  engine::set_machine_connect_check(
      [](const engine::SocketInfo& socket, const engine::SocketAddress& peer) -> engine::Status {
        // Without a machine root there is no filtering engine to ask.
        const auto store = platform::linux_impl::machine_store_file();
        if (!store) return {};
        return check_connect_against_store(*store, socket, peer);
      });
}

}  // namespace ovrim::routing_core
