#pragma once
// Handing a prepared update to the updater service: the requester is proven to be the installed
// desktop app that prepared it, "OvrimVPNUpdater" is registered for the protected worker copy,
// the journal says dispatched and the service is started. A start that fails is retried from the
// thread "vpn-update-start".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "updater/update_state.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::updater {

inline constexpr int kUpdaterStartAttempts = 6;
inline constexpr std::chrono::seconds kUpdaterStartPause{5};

// What dispatch and the retry thread use of the system; tests replace any of it.
struct UpdaterDeps {
  ServiceManagerOpener open_manager = system_service_manager();
  // The requester's process start time (identify_requester by default).
  std::function<common::Result<std::uint64_t>(std::uint32_t pid)> identify;
  // Now, in Unix seconds (the system clock by default).
  std::function<std::uint64_t()> unix_now;
  // The retry thread's pause before each attempt.
  std::function<void(std::chrono::seconds)> sleep;
  // Runs the retry thread's body; a detached thread named "vpn-update-start" by default.
  std::function<void(std::function<void()>)> start_thread;
  // The update reconciliation, run with its start-abandoned flag.
  std::function<void(UpdateState&, bool start_abandoned)> reconcile;
};

// The system's defaults for every member left empty.
UpdaterDeps complete_updater_deps(UpdaterDeps deps);

// The body of "installUpdate" for the caller `owner` (SID text), `session` and `pid`. Success when
// the updater service was started or the update is already under way; otherwise
// "updateFailed", "updateInvalid", "permissionDenied", "approvalRequired" or a file or journal
// error. Takes `busy` for its run and answers "updateFailed" at once when it is held.
common::Status dispatch_update(const std::string& owner, std::uint32_t session, std::uint32_t pid,
                               const std::shared_ptr<UpdateState>& state,
                               const UpdaterDeps& deps = {});

// At service start: when the journal says the worker is installing or rolling back an update to
// this very version, the registration (if it is the system's own) gets its failure actions again,
// so that a worker that dies is restarted.
void restore_updater_failure_actions(const UpdateState& state,
                                     const ServiceManagerOpener& open = system_service_manager());

// The retry thread's body: up to six attempts 5 s apart to start the registered updater while
// the journal says dispatched; when all fail, the reconciliation with start-abandoned set (only
// if `busy` is free).
void retry_updater_start(const std::shared_ptr<UpdateState>& state, const UpdaterDeps& deps = {});

}  // namespace ovrim::updater
