#pragma once
// Connections over the runtime's sockets: TCP streams, connected datagram sockets and unconnected
// datagram sockets.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "engine/net/connection.hpp"

namespace ovrim::engine {

SocketAddress to_socket_address(const asio::ip::address& a, std::uint16_t port);
asio::ip::address to_asio_address(const IpAddress& a);

class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override;
  // Closes with a reset, telling the peer the connection failed.
  void abort();
  bool offers_half_close() const override { return true; }
  std::error_code half_close() override;
  std::optional<SocketAddress> local_address() const override;
  std::optional<SocketAddress> remote_address() const override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Closes `connection`; when it is (or wraps, through its upstreams) a TCP connection, with a reset.
void abort_connection(Connection& connection);

class DatagramConnection final : public Connection {
 public:
  explicit DatagramConnection(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override;
  std::optional<SocketAddress> local_address() const override;
  std::optional<SocketAddress> remote_address() const override;

 private:
  asio::ip::udp::socket socket_;
};

class UdpPacketConnection final : public PacketConnection {
 public:
  explicit UdpPacketConnection(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<ReceiveResult> receive_from(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer buffer, SocketAddress to) override;
  void close() override;
  std::optional<SocketAddress> local_address() const override;

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace ovrim::engine
