#include "engine/wireguard/udp_bind.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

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

// Socket buffer size asked for: room for bursts of a fast tunnel, so that the system does not drop
// datagrams while a thread of ours is busy.
constexpr int kSocketBufferBytes = 7 << 20;

// Best effort: a smaller buffer only costs speed. The system caps the plain option at its limit;
// the forcing option passes it when the process may.
void enlarge_buffers(asio::ip::udp::socket::native_handle_type fd) {
  const int size = kSocketBufferBytes;
#ifdef _WIN32
  const auto* value = reinterpret_cast<const char*>(&size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, value, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, value, sizeof size);
#else
  for (const auto& [forced, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  }
#endif
}

#ifndef _WIN32
// Datagrams of one size sent as one segmented message (the system cuts it into datagrams), and
// runs of datagrams of one sender received as one coalesced message: far fewer trips through the
// network stack per datagram. Both are switched off for the socket at the first sign that the
// system or the path does not take them.
constexpr std::size_t kMaxSegments = 64;           // the system's bound per segmented send
constexpr std::size_t kMaxSegmentedBytes = 65000;  // under the largest UDP payload of either family
constexpr std::size_t kCoalescedMessages = 8;      // coalesced messages taken per system call
constexpr std::size_t kCoalescedRoom = 65536;

#endif
}  // namespace

// Named, not anonymous: the bind's state, a class with linkage, holds it.
namespace udp_bind_detail {
#ifndef _WIN32
// Datagrams received coalesced and not yet handed out.
struct CoalescedReceive {
  std::vector<std::uint8_t> arena;  // kCoalescedMessages messages of kCoalescedRoom bytes
  std::vector<Datagram> pending;
  std::size_t next = 0;  // first pending datagram not yet handed out
};
#endif
}  // namespace udp_bind_detail

namespace {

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

#ifndef _WIN32
Endpoint sender_of(const msghdr& h) {
  asio::ip::udp::endpoint from;
  const std::size_t len = std::min<std::size_t>(h.msg_namelen, from.capacity());
  std::memcpy(from.data(), h.msg_name, len);
  from.resize(len);
  return from_asio(from);
}

// recvmmsg without waiting; 0 when nothing is there.
Outcome<std::size_t> receive_messages(int fd, mmsghdr* msgs, std::size_t want) {
  int got = -1;
  // A refused earlier send (ICMP port unreachable) shows up here; it says nothing about this
  // socket, so the receive is tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    got = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (got >= 0 || (errno != ECONNREFUSED && errno != ECONNRESET && errno != EINTR)) break;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == ECONNRESET ||
        errno == EINTR)
      return std::size_t{0};
    return Error::system(errno, "receive a datagram");
  }
  return static_cast<std::size_t>(got);
}

// Sends the messages as segmented messages, a run of equal sizes (the last may be shorter) in
// each; `done` counts the messages sent. 0, or the system's error.
int send_segmented(int fd, std::span<const std::span<const std::uint8_t>> messages,
                   const asio::ip::udp::endpoint& dest, std::size_t& done) {
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<mmsghdr, kSyscallBatch> msgs;
  std::array<Control, kSyscallBatch> control;
  std::array<std::size_t, kSyscallBatch> counts;
  std::array<iovec, kSyscallBatch * 4> iov;
  while (done < messages.size()) {
    std::size_t m = 0;
    std::size_t v = 0;
    std::size_t next = done;
    while (m < kSyscallBatch && next < messages.size() && v < iov.size()) {
      const std::size_t step = messages[next].size();
      std::size_t count = 0;
      std::size_t bytes = 0;
      const std::size_t first_iov = v;
      while (next < messages.size() && count < kMaxSegments && v < iov.size()) {
        const auto& msg = messages[next];
        if (msg.size() > step || (count > 0 && bytes + msg.size() > kMaxSegmentedBytes)) break;
        if (count > 0 && step == 0) break;
        iov[v].iov_base = const_cast<std::uint8_t*>(msg.data());
        iov[v].iov_len = msg.size();
        ++v;
        ++count;
        ++next;
        bytes += msg.size();
        if (msg.size() < step) break;  // a shorter datagram ends its run
      }
      msgs[m] = {};
      auto& h = msgs[m].msg_hdr;
      h.msg_iov = &iov[first_iov];
      h.msg_iovlen = count;
      h.msg_name = const_cast<sockaddr*>(dest.data());
      h.msg_namelen = static_cast<socklen_t>(dest.size());
      if (count > 1) {
        h.msg_control = control[m].bytes;
        h.msg_controllen = sizeof control[m].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(step);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[m++] = count;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, kSendRoomWaitMs)) continue;
      return errno;
    }
    for (int i = 0; i < sent; ++i) done += counts[static_cast<std::size_t>(i)];
  }
  return 0;
}

// Sends each message as a datagram of its own, a batch per system call. 0, or the system's error.
int send_each(int fd, std::span<const std::span<const std::uint8_t>> messages,
              const asio::ip::udp::endpoint& dest) {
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
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, kSendRoomWaitMs)) continue;
      return errno;
    }
    done += static_cast<std::size_t>(sent);
  }
  return 0;
}

// The segment size the system gave a coalesced message; 0 when the message is one datagram.
std::size_t segment_size(const msghdr& h) {
  for (auto* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}
#endif

}  // namespace

struct UdpBind::Impl {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
  bool v6 = false;
#ifndef _WIN32
  std::atomic<bool> segmented_send{false};
  bool coalesced_receive = false;
  udp_bind_detail::CoalescedReceive coalesced;

  // Hands out pending datagrams of coalesced messages, as many as the batch takes.
  std::size_t hand_out(std::span<Datagram> batch) {
    auto& c = coalesced;
    std::size_t n = 0;
    while (n < batch.size() && c.next < c.pending.size()) batch[n++] = c.pending[c.next++];
    return n;
  }

  // Takes a few coalesced messages in one system call into the arena, cuts them into their
  // datagrams and hands out the first of them; the batch's entries then point into the arena.
  Outcome<std::size_t> receive_coalesced(std::span<Datagram> batch) {
    auto& c = coalesced;
    std::array<mmsghdr, kCoalescedMessages> msgs{};
    std::array<iovec, kCoalescedMessages> iov{};
    std::array<sockaddr_storage, kCoalescedMessages> addrs{};
    struct alignas(cmsghdr) Control {
      std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kCoalescedMessages> control{};
    for (std::size_t i = 0; i < kCoalescedMessages; ++i) {
      iov[i].iov_base = c.arena.data() + i * kCoalescedRoom;
      iov[i].iov_len = kCoalescedRoom;
      auto& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_name = &addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_control = control[i].bytes;
      h.msg_controllen = sizeof control[i].bytes;
    }
    auto got = receive_messages(socket.native_handle(), msgs.data(), kCoalescedMessages);
    if (!got) return got.error();
    c.pending.clear();
    c.next = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& h = msgs[i].msg_hdr;
      const Endpoint from = sender_of(h);
      std::uint8_t* data = c.arena.data() + i * kCoalescedRoom;
      const std::size_t size = msgs[i].msg_len;
      const std::size_t step = segment_size(h);
      if (step == 0 || step >= size) {
        c.pending.push_back(Datagram{std::span(data, size), size, from});
        continue;
      }
      for (std::size_t at = 0; at < size; at += step) {
        const std::size_t len = std::min(step, size - at);
        c.pending.push_back(Datagram{std::span(data + at, len), len, from});
      }
    }
    return hand_out(batch);
  }
#endif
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
  enlarge_buffers(s.native_handle());
#ifndef _WIN32
  const int on = 1;
  impl_->segmented_send = true;
  impl_->coalesced_receive = ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  impl_->coalesced.pending.clear();
  impl_->coalesced.next = 0;
  if (impl_->coalesced_receive && impl_->coalesced.arena.empty())
    impl_->coalesced.arena.resize(kCoalescedMessages * kCoalescedRoom);
#endif
  const auto local = s.local_endpoint(ec);
  if (ec) return Error::from(ec, "read the datagram socket's port");
  return local.port();
}

Outcome<std::size_t> UdpBind::receive(std::span<Datagram> batch, std::chrono::milliseconds wait) {
  auto& s = impl_->socket;
  if (!s.is_open()) return Error::message("datagram socket closed");
#ifndef _WIN32
  // Datagrams of a coalesced message that did not fit the last batch go first, without a wait.
  if (impl_->coalesced.next < impl_->coalesced.pending.size()) return impl_->hand_out(batch);
#endif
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
  if (impl_->coalesced_receive) return impl_->receive_coalesced(batch);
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
  auto got = receive_messages(s.native_handle(), msgs.data(), want);
  if (!got) return got.error();
  for (std::size_t i = 0; i < *got; ++i) {
    batch[i].size = msgs[i].msg_len;
    batch[i].from = sender_of(msgs[i].msg_hdr);
  }
  return *got;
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
  std::size_t done = 0;
  if (impl_->segmented_send.load(std::memory_order_relaxed)) {
    const int e = send_segmented(s.native_handle(), messages, dest, done);
    if (e == 0) return {};
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT && e != EOPNOTSUPP)
      return Error::system(e, "send a datagram");
    // The system or the way out cannot cut segmented messages: datagram by datagram from now on.
    impl_->segmented_send = false;
  }
  if (const int e = send_each(s.native_handle(), messages.subspan(done), dest); e != 0)
    return Error::system(e, "send a datagram");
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
#ifndef _WIN32
  impl_->coalesced.pending.clear();
  impl_->coalesced.next = 0;
#endif
}

std::optional<std::intptr_t> UdpBind::native_handle() const {
  if (!impl_->socket.is_open()) return std::nullopt;
  return static_cast<std::intptr_t>(impl_->socket.native_handle());
}

}  // namespace ovrim::engine::wireguard
