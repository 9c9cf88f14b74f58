#pragma once
// The host's side of bringing a tunnel up: the client may connect, the connection material is
// obtained (from the backend, or stored when the backend cannot be reached), session protection
// is armed first when the kill switch is on, and the service is told to "start". The service
// answers at once; the host learns "connected" from later status replies.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "common/result.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

struct ConnectRequest {
  // The cancellation generation the caller observed when it accepted the work.
  std::uint64_t generation = 0;
  // A user's attempt finishes provisioning and notices cancellation only at its checks; an
  // automatic one gives way to any other host operation at once.
  bool user_initiated = true;
  // The in-flight places the caller holds itself (one inside a host operation).
  OwnPlaces own = OwnPlaces::kOperation;
};

asio::awaitable<common::Status> connect(Host& host, ConnectRequest request);

}  // namespace ovrim::host
