#pragma once
// A REALITY dial over an open connection: the browser-shaped hello with the sealed session id,
// the TLS 1.3 handshake, and the server's temporary certificate checked against the shared key.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/reality/reality.hpp"
#include "engine/tls13/tls_connection.hpp"

namespace ovrim::engine::reality {

struct RealitySettings {
  std::string server_name;
  wireguard::PublicKey public_key{};
  ShortId short_id{};
};

asio::awaitable<Outcome<std::unique_ptr<tls13::TlsConnection>>> reality_connect(
    ConnectionPtr inner, const RealitySettings& settings, std::uint32_t unix_time);

}  // namespace ovrim::engine::reality
