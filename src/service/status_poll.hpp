#pragma once
// The status poll keeps the service's view of a running connection true between commands. The
// run loop starts one on every tick and one after a power resume (with the resumed flag set);
// several may run at once, but only one at a time gets past the engine-session lock, which a
// poll only tries and never waits for. A poll answers nobody and never retries: the next tick is
// the retry. In order it
//   - takes the connection down (protection lifted) when the owner's Windows session has ended;
//   - checks the running session's health (routing core, WireGuard NT routes and handshake,
//     uplink, the tunnel's DNS and IPv6 probes) and takes the connection down when it fails;
//   - reads the routing core's traffic totals into the status.
// A stop, start or disarm that changes the connection generation while the health check runs
// drops the check at once, so the new owner of the connection gets the engine-session lock.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "service/connection_tasks.hpp"
#include "service/service_state.hpp"

namespace ovrim::service {

// The DNS probe's schedule: every 30 s on a healthy session, every 10 s after a failed probe.
inline constexpr std::chrono::seconds kProbeInterval{30};
inline constexpr std::chrono::seconds kFailedProbeInterval{10};
// Failed DNS probes in a row that an unforced poll tolerates; one more fails the health check.
inline constexpr std::uint8_t kToleratedProbeFailures = 5;
// The IPv6 probe runs at most this often.
inline constexpr std::chrono::seconds kIpv6ProbeInterval{60};
// Failed IPv6 probes in a row after which IPv6 counts as degraded on this uplink.
inline constexpr std::uint8_t kToleratedIpv6Failures = 2;

// One poll. The engine's probes run in the caller's executor (a strand); blocking work goes to
// the context's blocking pool and the schedule follows the context's clock.
asio::awaitable<void> poll_service_status(std::shared_ptr<ServiceState> state, Context context);

}  // namespace ovrim::service
