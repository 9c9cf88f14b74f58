#pragma once
// A TLS 1.3 stream over another connection: the handshake runs first, then reads return the
// server's application data and writes go out protected. A TLS failure ends the stream with a
// protocol error; its text stays available in `failure`.

#include <chrono>
#include <memory>
#include <optional>

#include "engine/core/error.hpp"
#include "engine/net/connection.hpp"
#include "engine/tls13/client.hpp"

namespace ovrim::engine::tls13 {

class TlsConnection final : public Connection {
 public:
  TlsConnection(ConnectionPtr inner, std::unique_ptr<Client> client);

  // Runs the handshake to its end; a failure closes the inner connection.
  asio::awaitable<Status> handshake();

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override;
  Connection* underlying() override { return inner_.get(); }
  std::optional<SocketAddress> local_address() const override { return inner_->local_address(); }
  std::optional<SocketAddress> remote_address() const override { return inner_->remote_address(); }

  // From here on reads return the stream below as it is: first what was decrypted and not yet
  // read, then what was received and not decrypted, then the inner connection's own bytes. Writes
  // stay protected. Used by flows that leave TLS at a record boundary the peer announced.
  void read_raw_from_here();

  Client& client() { return *client_; }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Reads one chunk from the inner connection into the client; false when the stream ended or
  // failed (then `ec` says why).
  asio::awaitable<bool> pull(std::error_code& ec);
  asio::awaitable<std::error_code> flush();
  std::error_code fail(const Error& error);

  ConnectionPtr inner_;
  std::unique_ptr<Client> client_;
  // Records sealed but not yet sent (the handshake's answers, a key update's answer).
  std::vector<std::uint8_t> outbox_;
  SecretBytes plain_;
  std::size_t plain_pos_ = 0;
  std::optional<Error> failure_;
  bool eof_ = false;
  bool raw_ = false;
  std::vector<std::uint8_t> raw_pending_;
};

// How long a handshake may take before the connection is closed under it.
inline constexpr std::chrono::seconds kHandshakeTimeout{20};

// Dials TLS over `inner`: handshake included, closed and failed when it takes longer than
// `timeout`.
asio::awaitable<Outcome<std::unique_ptr<TlsConnection>>> tls_connect(
    ConnectionPtr inner, std::unique_ptr<Client> client,
    std::chrono::milliseconds timeout = kHandshakeTimeout);

}  // namespace ovrim::engine::tls13
