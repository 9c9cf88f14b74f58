#pragma once
// VLESS streams over an established (TLS) connection: the request header goes out when the stream
// opens, the response header is taken off the front of what comes back. A UDP flow rides the
// same stream with every datagram behind a two-byte length.

#include <memory>

#include "engine/net/connection.hpp"
#include "engine/vless/header.hpp"

namespace ovrim::engine::vless {

inline constexpr std::size_t kMaxDatagram = 0xffff;

class VlessStream final : public WrappingConnection {
 public:
  explicit VlessStream(ConnectionPtr inner) : WrappingConnection(std::move(inner)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;

 private:
  ResponseReader response_;
};

// Sends the request header over `inner` and returns the stream behind it.
asio::awaitable<Outcome<std::unique_ptr<VlessStream>>> open_stream(ConnectionPtr inner,
                                                                   const common::Uuid& user,
                                                                   Command command,
                                                                   const Destination& destination,
                                                                   std::string_view flow);

// One UDP flow to one destination: each read returns one datagram, each write sends one.
class VlessDatagramConnection final : public Connection {
 public:
  explicit VlessDatagramConnection(std::unique_ptr<VlessStream> stream)
      : stream_(std::move(stream)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override { stream_->close(); }
  Connection* upstream() override { return stream_.get(); }

 private:
  std::unique_ptr<VlessStream> stream_;
  std::vector<std::uint8_t> pending_;  // stream bytes not yet returned as datagrams
};

}  // namespace ovrim::engine::vless
