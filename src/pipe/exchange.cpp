/*
 * Carries one command over a pipe and turns the answer into a Reply or an error with a code word.
 * Both public coroutines serialise the command into a RequestBuffer held in their own frame, then
 * await the shared exchange_request, which takes over the pipe and borrows the buffer. It writes
 * header and body, reads the reply header, checks the length and only then reads the body. Because
 * the buffer lives in the awaiting frame, destroying that frame wipes it, whether the exchange
 * finished or was abandoned.
 */
#include "pipe/exchange.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <vector>

#include "pipe/connection.hpp"
#include "pipe/frame.hpp"

namespace ovrim::pipe {

// Named rather than anonymous: the public coroutines below hold it in their frames.
namespace exchange_detail {

// Owns the serialised request for the whole exchange and wipes it on every way out.
class RequestBuffer {
 public:
  RequestBuffer() { bytes_.reserve(kInitialRequestCapacity); }
  // A copy would be a second buffer holding the same request, so the bytes stay with one owner.
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;
  ~RequestBuffer() { wipe_buffer(bytes_); }
  common::SecretBytes& bytes() { return bytes_; }

 private:
  common::SecretBytes bytes_;
};

}  // namespace exchange_detail

namespace {

using exchange_detail::RequestBuffer;

common::Error unavailable(const char* what) {
  return common::make_error(kServiceUnavailable, what);
}

asio::awaitable<common::Result<Reply>> exchange_request(platform::PipeStream pipe,
                                                        RequestBuffer& request) {
  const auto& body = request.bytes();
  // Checked before the first write, so a refused request leaves nothing on the pipe; it also makes
  // the narrowing to 32 bits below lossless.
  if (body.size() > MAX_PIPE_FRAME) {
    co_return common::make_error(kInvalidRequest, "request above the frame bound; not sent");
  }
  const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  // These entries only point at header and body; both must stay alive and unchanged until the
  // write completes.
  const std::array<asio::const_buffer, 2> out{asio::buffer(header), asio::buffer(body)};
  // as_tuple delivers the error as a value instead of an exception, so each failure below can
  // become a Result.
  const auto [write_error, written] =
      co_await asio::async_write(pipe, out, asio::experimental::as_tuple(asio::use_awaitable));
  if (write_error || written != header.size() + body.size()) {
    co_return unavailable("writing the request failed");
  }
  std::array<std::uint8_t, kFrameHeaderSize> reply_header{};
  const auto [header_error, header_read] = co_await asio::async_read(
      pipe, asio::buffer(reply_header), asio::experimental::as_tuple(asio::use_awaitable));
  if (header_error) co_return unavailable("reading the reply length failed");
  const std::uint32_t length = decode_frame_length(reply_header);
  // The peer chooses this number, so it is bounded before it sizes the allocation below.
  if (length > MAX_PIPE_FRAME) {
    co_return common::make_error(kInvalidResponse, "reply length above the frame bound");
  }
  std::vector<std::uint8_t> reply(length, 0);
  if (length > 0) {
    const auto [body_error, body_read] = co_await asio::async_read(
        pipe, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
    if (body_error) co_return unavailable("reading the reply failed");
  }
  // An empty body is no JSON document and is refused here too.
  co_return deserialize_reply(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
}

}  // namespace

asio::awaitable<common::Result<Reply>> exchange(platform::PipeStream pipe, const Command& command) {
  // The body starts only when awaited, so the command passed by reference must still exist then.
  RequestBuffer request;
  serialize_command(command, request.bytes());
  co_return co_await exchange_request(std::move(pipe), request);
}

asio::awaitable<common::Result<Reply>> exchange_traced(platform::PipeStream pipe,
                                                       const common::Uuid& trace_id,
                                                       const Command& command) {
  RequestBuffer request;
  {
    const Command traced{Traced(trace_id, command)};  // its copy of a key is wiped on release
    serialize_command(traced, request.bytes());
  }
  co_return co_await exchange_request(std::move(pipe), request);
}

void zero_whole_capacity(common::SecretBytes& buffer) {
  common::secure_wipe(buffer.data(), buffer.size());
  // Clearing sets the size to 0 but keeps the allocation, so the second wipe starts at the same
  // address and also reaches bytes past the old content.
  buffer.clear();
  common::secure_wipe(buffer.data(), buffer.capacity());
}

void wipe_buffer(common::SecretBytes& buffer) {
  zero_whole_capacity(buffer);
  // Swapping with an empty temporary hands it the allocation, which is freed at the end of this
  // statement; clear() alone would keep the capacity.
  common::SecretBytes().swap(buffer);  // releases the memory (wiped again by its allocator)
}

}  // namespace ovrim::pipe
