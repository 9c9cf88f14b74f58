/*
 * Accepts TCP connections on the io_context and answers one request on each. The accept loop gives
 * every accepted socket its own coroutine, which reads a request, awaits the dispatcher, writes
 * the reply and closes. Call listen() before start(), and hold the server in a shared_ptr, since
 * start() and close() use shared_from_this().
 */
#include "engine/controller/http_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "engine/core/async.hpp"
#include "engine/core/deadline.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine {

HttpServer::HttpServer(asio::io_context& io, HttpDispatch dispatch)
    : io_(io), dispatch_(std::move(dispatch)), acceptor_(io) {}

Status HttpServer::listen(const IpAddress& address, std::uint16_t port) {
  const asio::ip::tcp::endpoint ep(to_asio_address(address), port);
  std::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return Error::from(ec, "controller listen");
  }
  // Read back from the socket, because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void HttpServer::start() {
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
}

// Posted, so it may return before the acceptor is closed. Closing ends a pending accept with
// operation_aborted, which stops the loop; connections already being served run on.
void HttpServer::close() {
  asio::post(io_, [self = shared_from_this()] {
    self->closed_ = true;
    std::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> HttpServer::accept_loop() {
  while (!closed_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      continue;
    }
    asio::co_spawn(
        io_,
        [self = shared_from_this(), s = std::move(socket)]() mutable {
          return self->serve(std::move(s));
        },
        asio::detached);
  }
}

// When this fails, status tells serve() what to answer: an HTTP code, or 0 for closing without a
// reply.
asio::awaitable<Outcome<HttpRequest>> HttpServer::read_request(asio::ip::tcp::socket& socket,
                                                               int& status) {
  std::string buffer;
  auto [ec, head_end] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, kMaxRequestHeadBytes), "\r\n\r\n", kAsTuple);
  if (ec) {
    // not_found means the buffer reached its limit without an empty line.
    status = ec == asio::error::not_found ? 431 : 0;
    co_return Error::from(ec, "request head");
  }
  // head_end counts the empty line too; taking off 2 keeps the last header's line break. "GET /
  // HTTP/1.1" with its empty line is 18 bytes, of which 16 are passed.
  auto req = parse_request_head(std::string_view(buffer).substr(0, head_end - 2));
  // Set ahead of the checks, so failures below that name no other code answer 400.
  status = 400;
  if (!req) co_return std::move(req).error();
  if (req->header("transfer-encoding")) {
    status = 501;
    co_return Error::message("chunked bodies are not read");
  }
  const auto length = req->content_length();
  if (!length) co_return Error::message("bad content length");
  if (*length > kMaxRequestBodyBytes) {
    status = 413;
    co_return Error::message("body too large");
  }
  // The read may have gone past the head. With a length of 10 and 4 bytes already here, 6 more are
  // read in at offset 4.
  req->body = buffer.substr(head_end);
  if (req->body.size() > *length) co_return Error::message("bytes after the body");
  const std::size_t missing = *length - req->body.size();
  if (missing > 0) {
    req->body.resize(*length);
    auto [rec, n] = co_await asio::async_read(
        socket, asio::buffer(req->body.data() + (*length - missing), missing), kAsTuple);
    if (rec) {
      status = 0;
      co_return Error::from(rec, "request body");
    }
  }
  co_return std::move(*req);
}

asio::awaitable<void> HttpServer::serve(asio::ip::tcp::socket socket) {
  int status = 0;
  // The callback holds a reference to socket, which lives in this coroutine's frame and is
  // destroyed after deadline.
  Deadline deadline(socket.get_executor(), kRequestReadTimeout, [&socket] {
    std::error_code ignored;
    socket.close(ignored);
  });
  auto request = co_await read_request(socket, status);
  deadline.finish();
  HttpResponse response;
  if (request) {
    response = co_await dispatch_(*request);
  } else if (status != 0 && !deadline.expired()) {
    response = HttpResponse::text(status, "invalid");
  } else {
    co_return;
  }
  // asio::buffer does not own its bytes, so this string must live until the write is done.
  const std::string bytes = serialize_response(response);
  co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace ovrim::engine
