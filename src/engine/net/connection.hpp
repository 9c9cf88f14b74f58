#pragma once
// Connections as the engine's outbounds, relay and DNS transports use them. A connection may wrap
// another one (a counting wrapper around a socket, a lease holder around a guarded socket); the
// relay looks through wrappers for the first one that offers to half-close.

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "engine/core/metadata.hpp"

namespace ovrim::engine {

struct IoResult {
  std::error_code ec;
  std::size_t bytes = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Reads what is available (at least one byte); end of stream gives asio::error::eof.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> write_all(asio::const_buffer buffer) = 0;
  // Closes the connection; later calls do nothing. Pending reads and writes end with an error.
  virtual void close() = 0;

  // Whether this connection itself can shut down its sending direction, and doing it.
  virtual bool offers_half_close() const { return false; }
  virtual std::error_code half_close() { return std::make_error_code(std::errc::not_supported); }
  // The connection this one wraps, as its upstream or as its underlying network connection.
  virtual Connection* upstream() { return nullptr; }
  virtual Connection* underlying() { return nullptr; }

  virtual std::optional<SocketAddress> local_address() const { return std::nullopt; }
  virtual std::optional<SocketAddress> remote_address() const { return std::nullopt; }
};

struct ReceiveResult {
  std::error_code ec;
  std::size_t bytes = 0;
  SocketAddress from;
};

// An unconnected datagram socket.
class PacketConnection {
 public:
  virtual ~PacketConnection() = default;
  virtual asio::awaitable<ReceiveResult> receive_from(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> send_to(asio::const_buffer buffer, SocketAddress to) = 0;
  virtual void close() = 0;
  virtual std::optional<SocketAddress> local_address() const { return std::nullopt; }
};

using ConnectionPtr = std::unique_ptr<Connection>;
using PacketConnectionPtr = std::unique_ptr<PacketConnection>;

// A connection that wraps another as its upstream and passes to it whatever it does not change
// itself: reading, writing, closing and both addresses.
class WrappingConnection : public Connection {
 public:
  explicit WrappingConnection(ConnectionPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    co_return co_await inner_->read_some(buffer);
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    co_return co_await inner_->write_all(buffer);
  }
  void close() override { inner_->close(); }
  Connection* upstream() override { return inner_.get(); }
  std::optional<SocketAddress> local_address() const override { return inner_->local_address(); }
  std::optional<SocketAddress> remote_address() const override { return inner_->remote_address(); }

 protected:
  ConnectionPtr inner_;
};

}  // namespace ovrim::engine
