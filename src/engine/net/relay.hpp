#pragma once
// The relay of a TCP flow: one copy loop per direction.
//
// A direction that meets an error closes both connections. A direction that reaches a clean end of
// stream half-closes its destination: the first connection along the destination's chain of
// wrappers (itself, then its upstream or underlying connection, and so on) that offers a
// half-close is asked; failing that the destination is closed. So a peer that half-closes keeps
// receiving the other direction until it ends. The direction that finishes second closes both.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>

#include "engine/net/connection.hpp"

namespace ovrim::engine {

struct RelayResult {
  std::error_code upload;    // inbound to outbound
  std::error_code download;  // outbound to inbound
};

asio::awaitable<RelayResult> relay(std::shared_ptr<Connection> inbound,
                                   std::shared_ptr<Connection> outbound);

// The first connection of the chain that offers a half-close, or nullptr.
Connection* find_half_closer(Connection& connection);

}  // namespace ovrim::engine
