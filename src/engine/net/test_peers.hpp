#pragma once
// Real loopback peers for the engine's network tests.

#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "engine/core/async.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine::test {

inline const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

// A listening TCP socket on 127.0.0.1 with a port of its own.
class Listener {
 public:
  explicit Listener(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  SocketAddress address() const { return {kLoopback, port()}; }
  asio::awaitable<std::shared_ptr<TcpConnection>> accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return nullptr;
    co_return std::make_shared<TcpConnection>(std::move(socket));
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// Reads until the end of the stream; the bytes read and how the stream ended.
inline asio::awaitable<std::pair<std::string, std::error_code>> read_to_end(Connection& c) {
  std::string all;
  char buf[8192];
  for (;;) {
    auto r = co_await c.read_some(asio::buffer(buf));
    if (r.ec) co_return std::make_pair(all, r.ec);
    all.append(buf, r.bytes);
  }
}

inline asio::awaitable<std::shared_ptr<TcpConnection>> connect_to(asio::io_context& io,
                                                                  SocketAddress peer) {
  asio::ip::tcp::socket s(io);
  auto [ec] = co_await s.async_connect({to_asio_address(peer.ip), peer.port}, kAsTuple);
  if (ec) co_return nullptr;
  co_return std::make_shared<TcpConnection>(std::move(s));
}

}  // namespace ovrim::engine::test
