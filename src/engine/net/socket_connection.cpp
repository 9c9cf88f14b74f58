/*
 * Adapts asio TCP and UDP sockets to the engine's connection interfaces. Reads and writes await
 * one asio operation and hand back its error code and byte count as a plain result. Closing and
 * address lookups go through small templates shared by the socket classes, which drop close errors
 * and turn a failed lookup into an empty optional. Two converters translate addresses at the
 * boundary between asio and the engine.
 */
#include "engine/net/socket_connection.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "engine/core/async.hpp"

namespace ovrim::engine {

SocketAddress to_socket_address(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v4()) return {IpAddress::v4(a.to_v4().to_bytes()), port};
  return {unmap_address(IpAddress::v6(a.to_v6().to_bytes())), port};
}

asio::ip::address to_asio_address(const IpAddress& a) {
  if (a.family == IpFamily::kV4) {
    return asio::ip::address_v4(
        asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  }
  return asio::ip::address_v6(a.bytes);
}

namespace {

template <class Socket>
std::optional<SocketAddress> local_of(const Socket& s) {
  std::error_code ec;
  const auto ep = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_address(ep.address(), ep.port());
}

template <class Socket>
std::optional<SocketAddress> remote_of(const Socket& s) {
  std::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_address(ep.address(), ep.port());
}

// The error-code overload keeps close from throwing, which matters because TrackedConnection
// closes from its destructor.
template <class Socket>
void close_socket(Socket& s) {
  std::error_code ignored;
  s.close(ignored);
}

}  // namespace

asio::awaitable<IoResult> TcpConnection::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAsTuple);
  co_return IoResult{ec, n};
}

// async_write repeats partial sends until the buffer is done or an error occurs; n then counts the
// bytes sent before the error. Start no second write before this one completes, or their pieces
// may interleave.
asio::awaitable<IoResult> TcpConnection::write_all(asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(socket_, buffer, kAsTuple);
  co_return IoResult{ec, n};
}

void TcpConnection::close() { close_socket(socket_); }

void TcpConnection::abort() {
  std::error_code ignored;
  // A zero linger makes the close send a reset instead of an orderly end.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  close();
}

// The reset has to come first, since an orderly close would leave no socket to reset. The
// outermost connection is closed afterwards so that wrappers do their own cleanup; a
// TrackedConnection, for example, removes its flow there.
void abort_connection(Connection& connection) {
  Connection* inner = &connection;
  while (Connection* next = inner->upstream()) inner = next;
  if (auto* tcp = dynamic_cast<TcpConnection*>(inner)) tcp->abort();
  connection.close();
}

std::error_code TcpConnection::half_close() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec;
}

std::optional<SocketAddress> TcpConnection::local_address() const { return local_of(socket_); }
std::optional<SocketAddress> TcpConnection::remote_address() const { return remote_of(socket_); }

asio::awaitable<IoResult> DatagramConnection::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_receive(buffer, kAsTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> DatagramConnection::write_all(asio::const_buffer buffer) {
  auto [ec, n] = co_await socket_.async_send(buffer, kAsTuple);
  co_return IoResult{ec, n};
}

void DatagramConnection::close() { close_socket(socket_); }

std::optional<SocketAddress> DatagramConnection::local_address() const { return local_of(socket_); }
std::optional<SocketAddress> DatagramConnection::remote_address() const {
  return remote_of(socket_);
}

asio::awaitable<ReceiveResult> UdpPacketConnection::receive_from(asio::mutable_buffer buffer) {
  // The endpoint lives in the coroutine frame, so it stays valid while the receive is suspended.
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(buffer, from, kAsTuple);
  co_return ReceiveResult{ec, n, to_socket_address(from.address(), from.port())};
}

asio::awaitable<IoResult> UdpPacketConnection::send_to(asio::const_buffer buffer,
                                                       SocketAddress to) {
  const asio::ip::udp::endpoint ep(to_asio_address(to.ip), to.port);
  auto [ec, n] = co_await socket_.async_send_to(buffer, ep, kAsTuple);
  co_return IoResult{ec, n};
}

void UdpPacketConnection::close() { close_socket(socket_); }

std::optional<SocketAddress> UdpPacketConnection::local_address() const {
  return local_of(socket_);
}

}  // namespace ovrim::engine
