#pragma once
// The "--apply-update" run: the worker copy in the update folder as the service
// "OvrimVPNUpdater". It accepts no controls; its outcome is the journal, "recovery.json" and
// "update-result.json", and its exit code is 1 when the run ended with a code word.
#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "updater/offer_verifier.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater {

// Hands the process to the service manager; "updateFailed" when the dispatcher cannot start (the
// program was not started by the manager).
common::Status run_updater_service(const OfferVerifier& verifier, WorkerDeps deps = {});

// The service's work between its running and stopped reports: the worker copy is the running
// program and is protected, then one pass of the worker over the journal.
common::Status updater_service_body(
    const OfferVerifier& verifier, WorkerDeps deps,
    const std::function<common::Result<std::filesystem::path>()>& running_program);

// Whether two paths name the same components (ASCII case ignored on Windows).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ovrim::updater
