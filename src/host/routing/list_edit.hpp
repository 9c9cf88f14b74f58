#pragma once
// Steps the list-editing operations share: the guard that refuses edits while the host is busy,
// taking an edited copy of the preferences into the state, and the device id a push needs.

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

// loading, connecting, disconnecting, updating, restarting and uninstalled.
inline constexpr std::uint32_t kBusyPhaseMask = 0x1E81;
inline constexpr std::size_t kMaxVetoEntries = 256;

bool is_busy_phase(HostPhase phase);

// "busy" while an update is required or the phase is busy. The caller holds the state lock.
common::Status edit_guard(const HostState& state);

// Saves `copy` and makes it the state's preferences; with `rebuild_availability`, the availability
// of paths no longer listed is forgotten (new ones are examined when a snapshot needs them). The
// caller holds the state lock. Failure: the save's word, the state unchanged.
common::Status commit_preferences(Host& host, Preferences copy, bool rebuild_availability);

// The state object's "deviceID" when it is a text holding a UUID.
std::optional<common::Uuid> state_device_id(const HostState& state);

}  // namespace ovrim::host
