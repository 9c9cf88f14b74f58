#include "engine/reality/connect.hpp"

namespace ovrim::engine::reality {

asio::awaitable<Outcome<std::unique_ptr<tls13::TlsConnection>>> reality_connect(
    ConnectionPtr inner, const RealitySettings& settings, std::uint32_t unix_time) {
  auto params = tls13::randomised_hello_params();
  params.server_name = settings.server_name;
  const auto key = wireguard::generate_private_key();
  auto hello = build_reality_hello(std::move(params), key, settings.public_key, settings.short_id,
                                   unix_time);
  if (!hello) {
    inner->close();
    co_return hello.error();
  }
  auto client = std::make_unique<tls13::Client>(
      std::move(hello->client_hello), key, reality_certificate_check(std::move(hello->auth_key)));
  co_return co_await tls13::tls_connect(std::move(inner), std::move(client));
}

}  // namespace ovrim::engine::reality
