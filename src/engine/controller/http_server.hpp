#pragma once
// A small HTTP/1.1 server on the runtime: one request per connection (the reply carries
// "Connection: close"), a head of at most 16 KiB read within 10 s, a body of Content-Length bytes
// (no chunked bodies), each request handed to the dispatcher as a task of its own.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/controller/http_message.hpp"
#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine {

inline constexpr std::chrono::seconds kRequestReadTimeout{10};

using HttpDispatch = std::function<asio::awaitable<HttpResponse>(const HttpRequest& request)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(asio::io_context& io, HttpDispatch dispatch);

  // Binds and listens; port 0 takes a free port (see `port`).
  Status listen(const IpAddress& address, std::uint16_t port);
  // Starts accepting on the runtime.
  void start();
  void close();
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<Outcome<HttpRequest>> read_request(asio::ip::tcp::socket& socket, int& status);

  asio::io_context& io_;
  HttpDispatch dispatch_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
};

}  // namespace ovrim::engine
