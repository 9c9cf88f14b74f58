#pragma once
// A connection whose first bytes can be looked at before it is relayed. `peek` starts one read
// and waits for it at most its timeout; the read goes on after a timeout, and later reads return
// what it brought first. The connection itself is never closed by peeking.

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>

#include "engine/net/connection.hpp"

namespace ovrim::engine {

class PeekingConnection final : public Connection, public SniffSource {
 public:
  explicit PeekingConnection(ConnectionPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::span<const std::uint8_t>> peek(std::chrono::milliseconds timeout) override;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    co_return co_await inner_->write_all(buffer);
  }
  void close() override { inner_->close(); }
  Connection* upstream() override { return inner_.get(); }
  std::optional<SocketAddress> local_address() const override { return inner_->local_address(); }
  std::optional<SocketAddress> remote_address() const override { return inner_->remote_address(); }

 private:
  struct FirstRead {
    explicit FirstRead(const asio::any_io_executor& ex) : signal(ex) {}
    std::vector<std::uint8_t> data;
    std::size_t consumed = 0;
    std::error_code ec;
    bool done = false;
    asio::steady_timer signal;  // cancelled when the read is done
  };
  asio::awaitable<void> wait_first_read(std::chrono::steady_clock::duration limit);

  std::shared_ptr<Connection> inner_;
  std::shared_ptr<FirstRead> first_;
};

}  // namespace ovrim::engine
