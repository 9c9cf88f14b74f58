#pragma once
// Guarded sockets together with their lease: the loopback connection that carried the granted
// request. Reading, writing and addresses act on the socket alone; closing closes the socket and
// then the lease, whose end tells the service that the grant may go.

#include <asio/ip/tcp.hpp>

#include "engine/net/connection.hpp"

namespace ovrim::routing_core {

// `grantedConn`: a stream connection or a connected datagram socket and its lease.
class GrantedConnection final : public engine::Connection {
 public:
  GrantedConnection(engine::ConnectionPtr socket, asio::ip::tcp::socket lease, bool stream)
      : socket_(std::move(socket)), lease_(std::move(lease)), stream_(stream) {}
  ~GrantedConnection() override { close(); }

  asio::awaitable<engine::IoResult> read_some(asio::mutable_buffer buffer) override {
    return socket_->read_some(buffer);
  }
  asio::awaitable<engine::IoResult> write_all(asio::const_buffer buffer) override {
    return socket_->write_all(buffer);
  }
  // The socket first, then the lease; again and again if need be.
  void close() override;
  // Offered always: a stream shuts down its sending direction, any other socket answers that it
  // cannot, without acting.
  bool offers_half_close() const override { return true; }
  std::error_code half_close() override;
  engine::Connection* underlying() override { return socket_.get(); }
  std::optional<engine::SocketAddress> local_address() const override {
    return socket_->local_address();
  }
  std::optional<engine::SocketAddress> remote_address() const override {
    return socket_->remote_address();
  }
  bool lease_open() const { return lease_.is_open(); }

 private:
  engine::ConnectionPtr socket_;
  asio::ip::tcp::socket lease_;
  bool stream_;
};

// `grantedPacketConn`: an unconnected datagram socket and its lease.
class GrantedPacketConnection final : public engine::PacketConnection {
 public:
  GrantedPacketConnection(engine::PacketConnectionPtr socket, asio::ip::tcp::socket lease)
      : socket_(std::move(socket)), lease_(std::move(lease)) {}
  ~GrantedPacketConnection() override { close(); }

  asio::awaitable<engine::ReceiveResult> receive_from(asio::mutable_buffer buffer) override {
    return socket_->receive_from(buffer);
  }
  asio::awaitable<engine::IoResult> send_to(asio::const_buffer buffer,
                                            engine::SocketAddress to) override {
    return socket_->send_to(buffer, to);
  }
  void close() override;
  std::optional<engine::SocketAddress> local_address() const override {
    return socket_->local_address();
  }
  bool lease_open() const { return lease_.is_open(); }

 private:
  engine::PacketConnectionPtr socket_;
  asio::ip::tcp::socket lease_;
};

}  // namespace ovrim::routing_core
