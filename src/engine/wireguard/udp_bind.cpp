#include "engine/wireguard/udp_bind.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>

namespace ovrim::engine::wireguard {

namespace {

Endpoint from_asio(const asio::ip::udp::endpoint& e) {
  Endpoint out;
  out.port = e.port();
  const auto a = e.address();
  if (a.is_v4()) {
    out.address = common::IpAddress::v4(a.to_v4().to_bytes());
  } else if (a.to_v6().is_v4_mapped()) {
    out.address =
        common::IpAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes());
  } else {
    out.address = common::IpAddress::v6(a.to_v6().to_bytes());
  }
  return out;
}

asio::ip::udp::endpoint to_asio(const Endpoint& e, bool v6_socket) {
  if (e.address.family == common::IpFamily::kV4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), e.address.bytes.data(), 4);
    const asio::ip::address_v4 v4(b);
    if (v6_socket) return {asio::ip::make_address_v6(asio::ip::v4_mapped, v4), e.port};
    return {v4, e.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), e.address.bytes.data(), 16);
  return {asio::ip::address_v6(b), e.port};
}

// Datagrams moved by one system call at most.
constexpr std::size_t kSyscallBatch = 64;
// How long a send waits for room in a full send buffer before it gives up on the datagram.
constexpr int kSendRoomWaitMs = 1000;

// Waits up to `ms` until the socket can take another datagram; false on timeout or error.
bool wait_writable(asio::ip::udp::socket::native_handle_type fd, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = fd;
  p.events = POLLWRNORM;
  return ::WSAPoll(&p, 1, ms) > 0;
#else
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  return ::poll(&p, 1, ms) > 0;
#endif
}

}  // namespace

struct UdpBind::Impl {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
  bool v6 = false;
};

UdpBind::UdpBind() : impl_(std::make_unique<Impl>()) {}
UdpBind::~UdpBind() { close(); }

Outcome<std::uint16_t> UdpBind::open(std::uint16_t port) {
  close();
  std::error_code ec;
  std::error_code ignored;
  auto& s = impl_->socket;
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind({asio::ip::udp::v6(), port}, ec);
  impl_->v6 = !ec;
  if (ec) {
    const std::error_code v6_error = ec;
    const bool v6_opened = s.is_open();
    s.close(ignored);
    ec.clear();
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return Error::from(ec, "open the datagram socket").tagged(kStageSocketListen4);
    s.bind({asio::ip::udp::v4(), port}, ec);
    if (ec) {
      s.close(ignored);
      return Error::from(ec, "bind the datagram socket").tagged(kStageSocketListen4);
    }
    // The IPv4 port is free: a dual-stack socket that could not take it has its IPv6 side taken.
    // A system without IPv6 goes on with IPv4 alone.
    if (v6_opened && v6_error == asio::error::address_in_use) {
      s.close(ignored);
      return Error::from(v6_error, "bind the datagram socket").tagged(kStageSocketListen6);
    }
  }
  s.non_blocking(true, ec);
  if (ec) return Error::from(ec, "make the datagram socket non-blocking");
  const auto local = s.local_endpoint(ec);
  if (ec) return Error::from(ec, "read the datagram socket's port");
  return local.port();
}

Outcome<std::size_t> UdpBind::receive(std::span<Datagram> batch, std::chrono::milliseconds wait) {
  auto& s = impl_->socket;
  if (!s.is_open()) return Error::message("datagram socket closed");
#ifdef _WIN32
  WSAPOLLFD fd{};
  fd.fd = s.native_handle();
  fd.events = POLLRDNORM;
  const int ready = ::WSAPoll(&fd, 1, static_cast<INT>(wait.count()));
  if (ready < 0) return Error::system(::WSAGetLastError(), "wait for datagrams");
#else
  pollfd fd{};
  fd.fd = s.native_handle();
  fd.events = POLLIN;
  const int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::size_t{0};
    return Error::system(errno, "wait for datagrams");
  }
#endif
  if (ready == 0) return std::size_t{0};
#ifndef _WIN32
  // One system call takes the whole batch.
  std::array<mmsghdr, kSyscallBatch> msgs{};
  std::array<iovec, kSyscallBatch> iov{};
  std::array<sockaddr_storage, kSyscallBatch> addrs{};
  const std::size_t want = std::min(batch.size(), kSyscallBatch);
  for (std::size_t i = 0; i < want; ++i) {
    iov[i].iov_base = batch[i].buffer.data();
    iov[i].iov_len = batch[i].buffer.size();
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int got = -1;
  // A refused earlier send (ICMP port unreachable) shows up here; it says nothing about this
  // socket, so the receive is tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    got = ::recvmmsg(s.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT,
                     nullptr);
    if (got >= 0 || (errno != ECONNREFUSED && errno != ECONNRESET && errno != EINTR)) break;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == ECONNRESET ||
        errno == EINTR)
      return std::size_t{0};
    return Error::system(errno, "receive a datagram");
  }
  for (int i = 0; i < got; ++i) {
    asio::ip::udp::endpoint from;
    const std::size_t len = std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &addrs[i], len);
    from.resize(len);
    batch[i].size = msgs[i].msg_len;
    batch[i].from = from_asio(from);
  }
  return static_cast<std::size_t>(got);
#else
  std::size_t n = 0;
  while (n < batch.size()) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t got =
        s.receive_from(asio::buffer(batch[n].buffer.data(), batch[n].buffer.size()), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // A refused earlier send (ICMP port unreachable) shows up here on some systems; it says
      // nothing about this socket.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
      if (n > 0) break;
      return Error::from(ec, "receive a datagram");
    }
    batch[n].size = got;
    batch[n].from = from_asio(from);
    ++n;
  }
  return n;
#endif
}

Status UdpBind::send(std::span<const std::span<const std::uint8_t>> messages, const Endpoint& to) {
  auto& s = impl_->socket;
  if (!s.is_open()) return Error::message("datagram socket closed");
  if (!impl_->v6 && to.address.family == common::IpFamily::kV6)
    return Error::message("no IPv6 on this datagram socket");
  const auto dest = to_asio(to, impl_->v6);
#ifndef _WIN32
  // One system call sends a run of datagrams; a full send buffer is waited on, boundedly.
  std::array<mmsghdr, kSyscallBatch> msgs{};
  std::array<iovec, kSyscallBatch> iov{};
  std::size_t done = 0;
  while (done < messages.size()) {
    const std::size_t k = std::min(messages.size() - done, kSyscallBatch);
    for (std::size_t i = 0; i < k; ++i) {
      const auto& m = messages[done + i];
      iov[i].iov_base = const_cast<std::uint8_t*>(m.data());
      iov[i].iov_len = m.size();
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
    }
    const int sent = ::sendmmsg(s.native_handle(), msgs.data(), static_cast<unsigned>(k), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          wait_writable(s.native_handle(), kSendRoomWaitMs))
        continue;
      return Error::system(errno, "send a datagram");
    }
    done += static_cast<std::size_t>(sent);
  }
  return {};
#else
  for (const auto& m : messages) {
    std::error_code ec;
    s.send_to(asio::buffer(m.data(), m.size()), dest, 0, ec);
    if (ec == asio::error::would_block && wait_writable(s.native_handle(), kSendRoomWaitMs))
      s.send_to(asio::buffer(m.data(), m.size()), dest, 0, ec);
    if (ec) return Error::from(ec, "send a datagram");
  }
  return {};
#endif
}

void UdpBind::close() {
  std::error_code ignored;
  if (impl_->socket.is_open()) impl_->socket.close(ignored);
}

std::optional<std::intptr_t> UdpBind::native_handle() const {
  if (!impl_->socket.is_open()) return std::nullopt;
  return static_cast<std::intptr_t>(impl_->socket.native_handle());
}

}  // namespace ovrim::engine::wireguard
