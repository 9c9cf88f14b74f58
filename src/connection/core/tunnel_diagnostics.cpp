#include "connection/core/tunnel_diagnostics.hpp"

namespace ovrim::connection {

asio::awaitable<ProbeExchange> exchange_dns_probe(std::chrono::milliseconds /*timeout*/,
                                                  common::IpAddress /*resolver*/,
                                                  std::uint16_t /*port*/, std::string /*name*/,
                                                  common::Uuid /*operation_id*/,
                                                  unsigned /*attempts*/,
                                                  const common::Clock& /*clock*/) {
  ProbeExchange out;
  out.error = std::string(kDnsUnavailable);
  co_return out;
}

}  // namespace ovrim::connection
