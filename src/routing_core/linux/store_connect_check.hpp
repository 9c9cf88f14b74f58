#pragma once
// The Linux stand-in's decision on one connect: the flow a bound socket is about to open, as the
// filtering engine sees it, against what the filter store enforces.

#include <filesystem>

#include "engine/net/system_dialer.hpp"
#include "platform/linux/filter_store.hpp"

namespace ovrim::routing_core {

// The outbound flow of `socket` (bound, not yet connected) to `peer`: its local address and port,
// the interface it is pinned to (else the one the system would route it over), this program and
// its user.
platform::linux_impl::Flow connect_flow(const engine::SocketInfo& socket,
                                        const engine::SocketAddress& peer);

// Refuses (EACCES, as the platform's block answers a connect) when the filters enforced by the
// store at `store_file` block the flow, or when the store cannot be read.
engine::Status check_connect_against_store(const std::filesystem::path& store_file,
                                           const engine::SocketInfo& socket,
                                           const engine::SocketAddress& peer);

}  // namespace ovrim::routing_core
