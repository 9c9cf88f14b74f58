#pragma once
// One attempt's back end: the routing core started for a candidate path, proved with DNS probes
// through the tunnel, restarted without IPv6 when IPv6 fails, and handed to the attempt loop as a
// running session; on any failure everything it started is stopped again.

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "connection/attempts/engine_attempts.hpp"
#include "connection/core/attempt_token.hpp"
#include "connection/core/core_session.hpp"
#include "platform/net/net_tables.hpp"

namespace ovrim::connection {

// The tunnel resolver the probes ask, port 53 on both families.
inline constexpr std::string_view kProbeResolverV4 = "172.31.254.2";
inline constexpr std::string_view kProbeResolverV6 = "fd7e:6f76:7269:6dff::2";
inline constexpr std::uint16_t kProbePort = 53;
inline constexpr std::chrono::milliseconds kTunnelProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kCoreProbeTimeout{3000};
inline constexpr std::uint8_t kCoreProbeAttempts = 3;

struct BackendRuntime {
  CoreRuntime core;
  AttemptToken token;
  platform::net::NetTables* tables = &platform::net::system_net_tables();
  // Creates and configures the WireGuard NT adapter of a start (the system's driver when empty).
  // Runs on the blocking pool.
  std::function<common::Result<std::unique_ptr<NtSession>>(NtStartRequest)> start_nt;
};

// The driver library's file in the installation folder, beside the routing core's program.
inline constexpr std::string_view kNtLibraryFile = "wireguard.dll";

asio::awaitable<common::Result<EngineSession>> start_backend(const BackendRuntime& runtime,
                                                             BackendStart start);

// The core probe: the core probe name to the IPv4 tunnel resolver, with the route observations
// before and after it, recorded when the probe failed or `record_always` is set.
asio::awaitable<common::Status> run_dns_probe(const BackendRuntime& runtime, CoreSession& session,
                                              CoreProbeLimits limits, bool record_always);

// The IPv6 probe (records only with `record` set) and the IPv4 probe (records on failure).
asio::awaitable<common::Status> probe_ipv6(const BackendRuntime& runtime, CoreSession& session,
                                           bool record);
asio::awaitable<common::Status> probe_ipv4_tcp(const BackendRuntime& runtime, CoreSession& session);

}  // namespace ovrim::connection
