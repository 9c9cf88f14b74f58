/*
 * Copies bytes both ways between two connections with two coroutines that share one flag. Each
 * reads from its source and writes to its destination until one of the two fails, then closes or
 * half-closes depending on how it ended. `find_half_closer` picks the layer of a wrapped
 * destination that gets the half-close. Both directions are awaited together, and each reports its
 * own error.
 */
#include "engine/net/relay.hpp"

#include <vector>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace ovrim::engine {

// Named, not anonymous: the relay's coroutine frames hold it.
namespace relay_detail {

struct Shared {
  bool finished = false;
};

}  // namespace relay_detail

namespace {

using relay_detail::Shared;

inline constexpr std::size_t kRelayBufferBytes = 32 * 1024;

void close_both(Connection& a, Connection& b) {
  a.close();
  b.close();
}

asio::awaitable<std::error_code> copy(std::shared_ptr<Connection> src,
                                      std::shared_ptr<Connection> dst,
                                      std::shared_ptr<Shared> shared) {
  std::vector<std::uint8_t> buffer(kRelayBufferBytes);
  std::error_code result;
  bool clean_end = false;
  for (;;) {
    const auto r = co_await src->read_some(asio::buffer(buffer));
    if (r.ec) {
      // End of stream is the normal way out and leaves `result` empty; a read that fails otherwise
      // is reported.
      clean_end = r.ec == asio::error::eof;
      if (!clean_end) result = r.ec;
      break;
    }
    const auto w = co_await dst->write_all(asio::buffer(buffer.data(), r.bytes));
    if (w.ec) {
      result = w.ec;
      break;
    }
  }
  if (!clean_end) {
    close_both(*src, *dst);
  } else if (Connection* closer = find_half_closer(*dst)) {
    result = closer->half_close();
    // If the half-close fails, the destination may never learn of the end, so the flow is given
    // up.
    if (result) close_both(*src, *dst);
  } else {
    dst->close();
  }
  // The flag is already set only for the direction that ends second; nothing is left to carry
  // then.
  if (shared->finished) {
    close_both(*src, *dst);
  } else {
    shared->finished = true;
  }
  co_return result;
}

}  // namespace

Connection* find_half_closer(Connection& connection) {
  Connection* c = &connection;
  while (c != nullptr) {
    // Tested from the outside in, so a wrapper's own half-close goes before that of the socket
    // beneath it.
    if (c->offers_half_close()) return c;
    Connection* inner = c->upstream();
    if (inner == nullptr) inner = c->underlying();
    c = inner;
  }
  return nullptr;
}

asio::awaitable<RelayResult> relay(std::shared_ptr<Connection> inbound,
                                   std::shared_ptr<Connection> outbound) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = std::make_shared<Shared>();
  auto [up, down] = co_await (copy(inbound, outbound, shared) && copy(outbound, inbound, shared));
  co_return RelayResult{up, down};
}

}  // namespace ovrim::engine
