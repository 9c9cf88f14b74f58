#pragma once
// Clients of the service's real split-guard endpoint in tests: an IPv4 address from its host-order
// number, and a client with the guard's port, source and key.

#include <memory>

#include "connection/split_guard/linux/guard_fixture.hpp"
#include "routing_core/split_guard/split_guard_client.hpp"
#include "routing_core/split_guard/test_endpoint.hpp"

namespace ovrim::routing_core::test {

inline common::IpAddress v4(std::uint32_t host_order) {
  return common::IpAddress::v4(
      {static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
       static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

inline std::shared_ptr<SplitGuardClient> real_guard_client(const connection::SplitGuard& guard,
                                                           asio::io_context& io,
                                                           std::shared_ptr<GuardTimers> timers) {
  SplitGuardSettings s;
  s.port = guard.port;
  s.source = v4(connection::testing::kSource);
  std::copy(guard.key.begin(), guard.key.end(), s.key.begin());
  return std::make_shared<SplitGuardClient>(io, s, std::move(timers));
}

}  // namespace ovrim::routing_core::test
