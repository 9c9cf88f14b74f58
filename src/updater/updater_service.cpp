/*
 * Runs one pass of the update worker as a service. The dispatcher's callback registers a control
 * handler, reports running, calls the service body and reports stopped with the outcome as exit
 * code. The body first makes sure that it runs from the protected worker copy, then loads the
 * journal, verifies the stored offer and hands everything to the worker through a WorkerContext.
 * Its checks come before that context exists, so a refusal leaves the installation untouched.
 */
#include "updater/updater_service.hpp"

#include <utility>

#include "platform/app_processes.hpp"
#include "platform/protected_dir.hpp"
#include "platform/running_executable.hpp"
#include "platform/service_control.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/updater_registration.hpp"

namespace ovrim::updater {
namespace {

constexpr std::uint32_t kErrorCallNotImplemented = 120;
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kStatusWaitHintMs = 20000;

void report(platform::ServiceStatusHandle& status, platform::ServiceRunState state,
            std::uint32_t exit_code) {
  platform::ServiceStatusReport out;
  out.state = state;
  out.win32_exit_code = exit_code;
  out.wait_hint_ms = kStatusWaitHintMs;
  (void)status.report(out);  // a report the manager refuses changes nothing here
}

}  // namespace

// Compares the paths as written, without resolving links or "..". Both must end together, so
// "/a/b" differs from "/a/b/c", and also from "/a/b/", which has an empty last component.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
#if defined(_WIN32)
    if (!platform::equals_ignoring_ascii_case(x->string(), y->string())) return false;
#else
    if (*x != *y) return false;
#endif
  }
  return x == a.end() && y == b.end();
}

common::Status updater_service_body(
    const OfferVerifier& verifier, WorkerDeps deps,
    const std::function<common::Result<std::filesystem::path>()>& running_program) {
  auto update = update_folder_path();
  if (!update) return std::move(update).error();
  const std::filesystem::path worker = *update / kWorkerFile;
  if (!platform::verify_protected_path(*update) || !platform::verify_protected_path(worker)) {
    return common::make_error(kPermissionDenied, "update folder not protected");
  }
  const auto running = running_program();
  // The installation folder is about to be moved away, so a copy running from there is refused.
  if (!running || !same_components(*running, worker)) {
    return common::make_error(kPermissionDenied, "not the worker copy");
  }
  auto journal = load_update_journal();
  if (!journal) return std::move(journal).error();
  // Must come before the first use of a member, because calling an empty std::function throws.
  deps = complete_worker_deps(std::move(deps));
  // In this phase nothing was dispatched, so there is only the registration to take back.
  if (journal->phase == UpdatePhase::kPrepared) return deps.remove_updater_registration();
  auto manifest = verifier.verify_stored_offer(journal->update);
  if (!manifest) return std::move(manifest).error();
  auto install = deps.install_dir();
  if (!install) return std::move(install).error();
  WorkerContext context(std::move(*journal), std::move(*manifest), verifier, std::move(*install),
                        std::move(*update), std::move(deps));
  return run_update_worker(context);
}

common::Status run_updater_service(const OfferVerifier& verifier, WorkerDeps deps) {
  auto dispatched = platform::run_service_dispatcher(kUpdaterServiceName, [&] {
    auto status = platform::register_service_control_handler(
        kUpdaterServiceName, [](std::uint32_t control, std::uint32_t) -> std::uint32_t {
          return control == platform::kControlInterrogate ? 0 : kErrorCallNotImplemented;
        });
    if (!status) return;
    report(**status, platform::ServiceRunState::kRunning, 0);
    // The dependencies are moved out, so this callback is good for one run.
    const auto outcome =
        updater_service_body(verifier, std::move(deps), platform::running_executable_path);
    report(**status, platform::ServiceRunState::kStopped, outcome ? 0 : kErrorInvalidFunction);
  });
  if (!dispatched) return common::make_error(kUpdateFailed, "not started as a service");
  // Success here means that the dispatcher ran; a failed update shows only in the service's exit
  // code.
  return {};
}

}  // namespace ovrim::updater
