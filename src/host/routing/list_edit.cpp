/*
 * Refuses edits in busy phases and takes an edited copy into the state. The save comes first, so
 * its failure leaves the state as it was.
 */
#include "host/routing/list_edit.hpp"

#include <algorithm>

#include "host/core/host_codes.hpp"

namespace ovrim::host {

bool is_busy_phase(HostPhase phase) {
  // Each phase's number is its bit in the mask, so the numbers must stay below 32: bit 7 is set
  // and bit 8 is not.
  return ((kBusyPhaseMask >> static_cast<std::uint32_t>(phase)) & 1u) != 0;
}

common::Status edit_guard(const HostState& state) {
  if (state_flag(state.object, "updateRequired")) return common::make_error(kBusy, "update");
  if (is_busy_phase(state.phase)) return common::make_error(kBusy, "phase");
  return {};
}

common::Status commit_preferences(Host& host, Preferences copy, bool rebuild_availability) {
  if (auto saved = save_preferences(host.backend().folder(), copy); !saved) return saved;
  HostState& state = host.state;
  state.preferences = std::move(copy);
  if (rebuild_availability) {
    // The new preferences are already in place here, so entries are kept by the new list.
    std::erase_if(state.app_availability, [&](const auto& entry) {
      const auto& apps = state.preferences.apps;
      return std::find(apps.begin(), apps.end(), entry.first) == apps.end();
    });
  }
  return {};
}

std::optional<common::Uuid> state_device_id(const HostState& state) {
  const auto text = state_text(state.object, "deviceID");
  if (!text) return std::nullopt;
  return common::parse_uuid(*text);
}

}  // namespace ovrim::host
