#pragma once
// Bringing the service's view of an update back in line with the disk and the service manager:
// an outcome file the running build made obsolete, a prepared update that can no longer be
// installed, a dispatched update whose worker never ran or stopped, leftovers. Also the restarted
// app's confirmation while the journal says the update is rolling back or needs repair.
#include <filesystem>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "updater/journal.hpp"
#include "updater/manifest.hpp"
#include "updater/update_repair.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater {

// Without journal or recovery writes for this long, a dispatched or installing update whose
// updater is stopped is stale.
inline constexpr std::chrono::seconds kStaleUpdateAfter{90};

// `repair` also gives the clock (repair.files.clock).
void reconcile_update_state(UpdateState& state, bool start_abandoned, const RepairDeps& repair);

void recover_stale_update(UpdateState& state, const std::filesystem::path& update,
                          bool start_abandoned, const RepairDeps& repair);

bool prepared_update_usable(UpdateState& state, const std::filesystem::path& update,
                            const Manifest& manifest);

// The later last write of "journal.json" and "recovery.json" lies at least 90 s back.
bool update_files_stale(const std::filesystem::path& update, const common::Clock& clock);

// The handler's journal, rolling back or needing repair, confirmed by the new app: the installed
// files decide between "recovered" (and the clean-up) and "updateRepairRequired".
common::Status confirm_repaired_update(const Journal& journal, const OfferVerifier& verifier,
                                       const RepairDeps& repair);

}  // namespace ovrim::updater
