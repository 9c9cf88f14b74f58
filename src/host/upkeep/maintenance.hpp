#pragma once
// The host's maintenance round: run every 2 s by the process's maintenance task, it brings the
// host state in line with the service and the backend. It acts on the restore-internet request
// the command line leaves, expires a sign-in that waited too long, takes the service's status
// over, keeps the traffic sample, and runs the account upkeep and the update steps.
//
// A round runs only while no host operation is queued or running, holds the operation lock to its
// end, and ends at its next checkpoint once an operation arrives or the generation changes.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "host/core/host.hpp"
#include "host/upkeep/upkeep_hooks.hpp"

namespace ovrim::host {

// A traffic window counts once it spans at least this many seconds.
inline constexpr std::uint64_t kTrafficWindowSeconds = 60;

asio::awaitable<void> maintenance_round(std::shared_ptr<Host> host, const UpkeepHooks& hooks);

// Moves the traffic sample on: `connected` with the reply's byte total at `now`.
void update_traffic_sample(MaintenanceState& maintenance, bool connected, std::uint64_t total,
                           std::uint64_t now);

// `hooks` whose maintenance round is this one, with these seams (empty ones completed).
HostHooks with_upkeep_hooks(HostHooks hooks, UpkeepHooks upkeep = {});

}  // namespace ovrim::host
