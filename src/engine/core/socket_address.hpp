#pragma once
// A transport and an endpoint address: what packet readers and writers name, kept apart from the
// flow metadata so that the readers compile without the async runtime.

#include <cstdint>

#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine {

// kIcmp: ICMP echo (ping), whose identifier stands for the port at both ends.
enum class Network { kTcp, kUdp, kIcmp };

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace ovrim::engine
