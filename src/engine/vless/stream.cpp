/*
 * Puts a VLESS request in front of an established connection and takes the response header off
 * what comes back. open_stream writes the request and hands over a VlessStream without waiting for
 * the response, which is parsed lazily by the first reads. VlessDatagramConnection sits on such a
 * stream and restores datagram borders with a two-byte big-endian length.
 */
#include "engine/vless/stream.hpp"

#include <cstring>

#include <asio/error.hpp>

namespace ovrim::engine::vless {

asio::awaitable<IoResult> VlessStream::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    IoResult r = co_await inner_->read_some(buffer);
    // Once the response header is complete, reads pass straight through.
    if (r.ec || response_.done()) co_return r;
    auto* p = static_cast<std::uint8_t*>(buffer.data());
    const auto used = response_.consume({p, r.bytes});
    if (!used) {
      inner_->close();
      co_return IoResult{std::make_error_code(std::errc::protocol_error), 0};
    }
    // Payload behind the header moves to the front of the caller's buffer: with 10 bytes read and
    // 2 used, 8 are returned. The ranges can overlap, hence memmove. If the header took
    // everything, the loop reads again rather than return zero bytes.
    if (*used < r.bytes) {
      std::memmove(p, p + *used, r.bytes - *used);
      co_return IoResult{{}, r.bytes - *used};
    }
  }
}

asio::awaitable<IoResult> VlessStream::write_all(asio::const_buffer buffer) {
  co_return co_await inner_->write_all(buffer);
}

asio::awaitable<Outcome<std::unique_ptr<VlessStream>>> open_stream(ConnectionPtr inner,
                                                                   const common::Uuid& user,
                                                                   Command command,
                                                                   const Destination& destination,
                                                                   std::string_view flow) {
  // The connection is owned here from the start, so each failure closes it before the error is
  // returned.
  auto request = encode_request(user, command, destination, flow);
  if (!request) {
    inner->close();
    co_return request.error();
  }
  const IoResult r = co_await inner->write_all(asio::buffer(request->data(), request->size()));
  if (r.ec) {
    inner->close();
    co_return Error::from(r.ec, "sending the VLESS request");
  }
  co_return std::make_unique<VlessStream>(std::move(inner));
}

asio::awaitable<IoResult> VlessDatagramConnection::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    // Datagrams already buffered are returned before the stream is read again, as one chunk may
    // hold several. With 00 03 61 62 63 00 pending, "abc" is returned and the last 00 stays as
    // half of the next length.
    if (pending_.size() >= 2) {
      const std::size_t length = (std::size_t{pending_[0]} << 8) | pending_[1];
      if (pending_.size() >= 2 + length) {
        const std::size_t n = std::min(length, buffer.size());  // a short buffer truncates
        std::memcpy(buffer.data(), pending_.data() + 2, n);
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(2 + length));
        co_return IoResult{{}, n};
      }
    }
    std::uint8_t chunk[16 * 1024];
    const IoResult r = co_await stream_->read_some(asio::buffer(chunk));
    if (r.ec) co_return r;
    pending_.insert(pending_.end(), chunk, chunk + r.bytes);
  }
}

asio::awaitable<IoResult> VlessDatagramConnection::write_all(asio::const_buffer buffer) {
  if (buffer.size() > kMaxDatagram) {
    co_return IoResult{std::make_error_code(std::errc::message_size), 0};
  }
  // Length and payload go out in a single write. A 300-byte datagram gets the prefix 01 2c, and
  // the returned count leaves the prefix out.
  std::vector<std::uint8_t> frame(2 + buffer.size());
  frame[0] = static_cast<std::uint8_t>(buffer.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(buffer.size());
  std::memcpy(frame.data() + 2, buffer.data(), buffer.size());
  const IoResult r = co_await stream_->write_all(asio::buffer(frame));
  co_return IoResult{r.ec, r.ec ? 0 : buffer.size()};
}

}  // namespace ovrim::engine::vless
