/*
 * Runs a byte stream over TLS 1.3 on top of another connection. pull feeds received bytes to the
 * client, which appends decrypted data to plain_ and its own replies to outbox_. read_some hands
 * out plain_ from plain_pos_ onward, while write_all seals data into outbox_ and flush sends it.
 * The handshake has to succeed before application data moves. A failure reported by the client is
 * kept in failure_ and closes the inner connection, so later reads and writes end with a protocol
 * error.
 */
#include "engine/tls13/tls_connection.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace ovrim::engine::tls13 {

namespace {
constexpr std::size_t kReadChunk = 16 * 1024 + 512;
}

TlsConnection::TlsConnection(ConnectionPtr inner, std::unique_ptr<Client> client)
    : inner_(std::move(inner)), client_(std::move(client)) {}

std::error_code TlsConnection::fail(const Error& error) {
  // The first failure wins, so the text in failure_ names the original cause; callers see only the
  // general protocol_error code.
  if (!failure_) failure_ = error;
  inner_->close();
  return std::make_error_code(std::errc::protocol_error);
}

asio::awaitable<std::error_code> TlsConnection::flush() {
  if (outbox_.empty()) co_return std::error_code{};
  std::vector<std::uint8_t> out;
  // Swapping before the await gives the write a buffer that nothing else touches: records queued
  // while it is suspended land in the now empty outbox_ and cannot reallocate the bytes being
  // sent.
  out.swap(outbox_);
  const IoResult r = co_await inner_->write_all(asio::buffer(out));
  co_return r.ec;
}

asio::awaitable<bool> TlsConnection::pull(std::error_code& ec) {
  if (client_->buffered() > 0) {
    // Records already received may hold data when they were decoded one at a time.
    const std::size_t before = plain_.size();
    // Empty input makes the client go on with the bytes it already holds, without waiting on the
    // network.
    const Status st = client_->receive({}, outbox_, plain_);
    if (!st) {
      ec = fail(st.error());
      co_return false;
    }
    // Sizes are compared because plain_ may not have been empty; if nothing was added, a read from
    // the inner connection is needed.
    if (plain_.size() > before) co_return true;
  }
  std::vector<std::uint8_t> buf(kReadChunk);
  const IoResult r = co_await inner_->read_some(asio::buffer(buf));
  if (r.ec) {
    if (r.ec == asio::error::eof) {
      eof_ = true;
      // The client judges whether the stream may end here: if so the caller sees a plain eof,
      // otherwise a protocol failure.
      const Status end = client_->receive_end();
      ec = end ? asio::error::eof : fail(end.error());
    } else {
      ec = r.ec;
    }
    co_return false;
  }
  const Status st = client_->receive({buf.data(), r.bytes}, outbox_, plain_);
  if (!st) {
    ec = fail(st.error());
    co_return false;
  }
  // True means progress, not plaintext, since the bytes may be part of a record or a handshake
  // message. Callers therefore loop on their own condition.
  co_return true;
}

asio::awaitable<Status> TlsConnection::handshake() {
  outbox_ = client_->start();
  if (auto ec = co_await flush(); ec) {
    inner_->close();
    co_return Error::from(ec, "sending the TLS hello");
  }
  while (!client_->established()) {
    std::error_code ec;
    const bool more = co_await pull(ec);
    if (!more) {
      // With failure_ set, fail has already closed the inner connection, and its stored error says
      // more than ec.
      if (failure_) co_return *failure_;
      inner_->close();
      co_return Error::from(ec, "reading the TLS handshake");
    }
  }
  if (auto ec = co_await flush(); ec) {
    inner_->close();
    co_return Error::from(ec, "sending the TLS Finished");
  }
  co_return Status{};
}

void TlsConnection::read_raw_from_here() {
  raw_ = true;
  raw_pending_ = client_->take_unread();
}

asio::awaitable<IoResult> TlsConnection::read_some(asio::mutable_buffer buffer) {
  if (raw_ && plain_pos_ >= plain_.size()) {
    if (raw_pending_.empty()) co_return co_await inner_->read_some(buffer);
    const std::size_t n = std::min(buffer.size(), raw_pending_.size());
    std::memcpy(buffer.data(), raw_pending_.data(), n);
    // Ten pending bytes and a 4-byte buffer give 4 now and keep 6 for later calls; only an empty
    // raw_pending_ lets reads reach the inner connection.
    raw_pending_.erase(raw_pending_.begin(), raw_pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{{}, n};
  }
  while (plain_pos_ >= plain_.size()) {
    // Wiping comes before clear, which would only reset the size and leave the old plaintext in
    // memory.
    common::secure_wipe(plain_.data(), plain_.size());
    plain_.clear();
    plain_pos_ = 0;
    if (failure_) co_return IoResult{std::make_error_code(std::errc::protocol_error), 0};
    if (eof_ || client_->peer_closed()) co_return IoResult{asio::error::eof, 0};
    std::error_code ec;
    if (!co_await pull(ec)) co_return IoResult{ec, 0};
  }
  const std::size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
  std::memcpy(buffer.data(), plain_.data() + plain_pos_, n);
  // With 10 bytes in plain_ and a 4-byte buffer, successive calls return 4, 4 and 2 before the
  // next pull.
  plain_pos_ += n;
  co_return IoResult{{}, n};
}

asio::awaitable<IoResult> TlsConnection::write_all(asio::const_buffer buffer) {
  if (failure_) co_return IoResult{std::make_error_code(std::errc::protocol_error), 0};
  const Status st =
      client_->send({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, outbox_);
  if (!st) co_return IoResult{fail(st.error()), 0};
  if (auto ec = co_await flush(); ec) co_return IoResult{ec, 0};
  // The count is of plaintext bytes taken from the caller, not of the longer sealed records that
  // were sent.
  co_return IoResult{{}, buffer.size()};
}

void TlsConnection::close() { inner_->close(); }

asio::awaitable<Outcome<std::unique_ptr<TlsConnection>>> tls_connect(
    ConnectionPtr inner, std::unique_ptr<Client> client, std::chrono::milliseconds timeout) {
  auto conn = std::make_unique<TlsConnection>(std::move(inner), std::move(client));
  // The timer closes the connection under a handshake that takes too long; `done` keeps a late
  // expiry away from a connection that already finished (or is gone).
  auto done = std::make_shared<bool>(false);
  // Shared like `done`, so the handler can still read it after this coroutine's frame is gone. It
  // also tells a timeout from a genuine connection error, as both make the handshake fail.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  Connection* under = conn->underlying();
  timer.async_wait([done, expired, under](const std::error_code& ec) {
    if (ec || *done) return;
    *expired = true;
    under->close();
  });
  const Status st = co_await conn->handshake();
  *done = true;
  timer.cancel();
  // Checked before st, which after an expiry would only report the closed connection.
  if (*expired) co_return Error::message("tls: the handshake took too long");
  if (!st) co_return st.error();
  co_return std::move(conn);
}

}  // namespace ovrim::engine::tls13
