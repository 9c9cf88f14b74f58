/*
 * Carries out the update commands against two shared records: the UpdateState held by the service
 * and the stored update journal. Preparing verifies an offer, claims the state and leaves the
 * download to a task of its own; confirming checks the caller against the journal before it
 * accepts the new version. The prepare, install and confirm handlers run their work on the
 * blocking pool and turn a failed status into the command's error, while status answers directly.
 */
#include "service/update_commands.hpp"

#include "platform/files.hpp"
#include "platform/product_folders.hpp"
#include "service/blocking_work.hpp"
#include "service/startup.hpp"
#include "service/update_work.hpp"
#include "updater/installer_files.hpp"
#include "updater/prepared_update.hpp"
#include "updater/reconcile.hpp"
#include "updater/release_payload.hpp"
#include "updater/release_version.hpp"
#include "updater/update_status.hpp"

namespace ovrim::service {

namespace {

using updater::kRunningVersion;
using Deps = std::shared_ptr<const UpdateCommandDeps>;

// The service program the worker is copied from: the installed one, and only when it is the
// program running.
common::Result<std::filesystem::path> installed_service_program() {
  // The check only gates the result: the path is built from the install folder, not from the path
  // of the running program.
  if (auto ok = validate_service_install(); !ok) return std::move(ok).error();
  auto folder = platform::install_dir();
  if (!folder) return std::move(folder).error();
  return *folder / kServiceProgramFile;
}

common::Status write_confirmation() {
  auto folder = updater::update_folder_path();
  if (!folder) return std::move(folder).error();
  // The file gets exactly the characters of the version, with no terminator or line end: "0.4.5"
  // would be five bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kRunningVersion.data());
  if (!platform::write_atomic(*folder / "confirmed", {bytes, kRunningVersion.size()})) {
    return common::make_error("storageUnavailable", "confirmation not written");
  }
  return {};
}

pipe::Reply bare_reply() { return pipe::zero_reply(""); }

// Runs `work` on the blocking pool; a job that ends by an exception counts as "updateFailed".
template <class Work>
asio::awaitable<common::Status> run_update_job(const asio::any_io_executor& blocking, Work work) {
  // The catch sits inside the job, so an exception becomes a status on the pool thread, before
  // run_blocking could see it.
  auto job = [work = std::move(work)]() mutable -> common::Status {
    try {
      return work();
    } catch (...) {
      return common::make_error("updateFailed", "update task failed");
    }
  };
  co_return co_await run_blocking(blocking, std::move(job));
}

}  // namespace

UpdateCommandDeps default_update_command_deps() {
  UpdateCommandDeps deps;
  deps.updater = updater::complete_updater_deps({});
  deps.download.service_executable = installed_service_program;
  // The manifest is left unused: the updater's function gets the journal and the offer verifier
  // instead, with repair dependencies built anew for each confirmation.
  deps.confirm_repaired_update = [](const updater::Journal& journal, const updater::Manifest&) {
    return updater::confirm_repaired_update(journal, service_offer_verifier(),
                                            service_repair_deps());
  };
  return deps;
}

// Success means that a prepared update was reused or a download was started, not that the download
// has finished. The checks that can refuse the offer run before the state is claimed, so a refusal
// leaves the progress as it was.
common::Status handle_prepare_update(const std::shared_ptr<UpdateState>& state,
                                     const pipe::SignedUpdate& offer, const Requester& requester,
                                     const asio::any_io_executor& download_executor,
                                     const UpdateCommandDeps& deps) {
  auto manifest = state->verifier().verify_update_offer(offer, deps.updater.unix_now());
  if (!manifest) return std::move(manifest).error();
  if (!updater::newer_than_running(manifest->version)) {
    return common::make_error("updateInvalid", "offer not newer than this build");
  }
  // Windows can give a pid to a later process, so the start time is kept beside it to identify the
  // requester.
  const auto started = deps.updater.identify(requester.pid);
  if (!started) return started.error();
  // From here on the state is claimed: a return must either call end() or come after the download
  // task has been given the state.
  if (!state->try_begin()) return common::make_error("updateFailed", "another update operation");
  const updater::Requester who{requester.owner, requester.session, requester.pid, *started};
  const auto reused = updater::reuse_prepared_update(*state, offer, *manifest, who, deps.updater);
  // An error and a true value both release the claim and stop here, the first as a failure, the
  // second because the prepared update serves this offer. Only false goes on to a download.
  if (!reused || *reused) {
    state->end();
    if (!reused) return reused.error();
    return {};
  }
  state->forget_verified_installer();
  // Set before the task is spawned, since the task may run at once on another thread and its own
  // progress would be overwritten by this 0. The version is also read before the manifest is moved
  // away.
  state->set_progress("downloading", manifest->version, 0);
  updater::spawn_download_task(download_executor, std::move(*manifest), offer, who, state,
                               deps.download);
  return {};
}

common::Status handle_confirm_update(const UpdateState& state, const Requester& requester,
                                     const std::string& version, const UpdateCommandDeps& deps) {
  const auto journal = updater::load_update_journal();
  if (!journal) return {};  // nothing to confirm
  // Unlike the check of a new offer, this one is given no current time.
  const auto manifest = state.verifier().verify_stored_offer(journal->update);
  if (!manifest) return manifest.error();
  // The session counts only while installing. With session 1 in the journal, the same owner in
  // session 2 is refused in that phase but passes this test when rolling back or awaiting repair.
  // The version the app names, the manifest's and the running one must all be equal in every
  // phase.
  const bool installing = journal->phase == updater::UpdatePhase::kInstalling;
  if (version != kRunningVersion || manifest->version != kRunningVersion ||
      journal->owner != requester.owner || (installing && journal->session != requester.session)) {
    return common::make_error("updateInvalid", "not the confirmation of this update");
  }
  const auto started = deps.updater.identify(requester.pid);
  if (!started) return started.error();
  // The confirmation has to come from another process than the one that asked. An equal pid with a
  // different start time is a later process that got the same number, and it passes.
  if (journal->pid == requester.pid && journal->process_start == *started) {
    return common::make_error("permissionDenied", "the app that asked for the update");
  }
  switch (journal->phase) {
    case updater::UpdatePhase::kRollingBack:
    case updater::UpdatePhase::kRepairRequired:
      if (!deps.confirm_repaired_update) {
        return common::make_error("serviceUnavailable", "repair confirmation");
      }
      return deps.confirm_repaired_update(*journal, *manifest);
    case updater::UpdatePhase::kInstalling:
      // The payload is verified first, so a mismatch returns its error and this call writes no
      // confirmation.
      if (auto ok = updater::verify_installed_payload(*manifest); !ok) return ok;
      return write_confirmation();
    default:
      return common::make_error("updateInvalid", "nothing to confirm in this phase");
  }
}

bool worker_waits_for_requester(const Requester& requester, const UpdateCommandDeps& deps) {
  const auto journal = updater::load_update_journal();
  if (!journal || journal->phase != updater::UpdatePhase::kInstalling) return false;
  if (journal->owner != requester.owner || journal->session != requester.session ||
      journal->pid != requester.pid) {
    return false;
  }
  // A failed lookup counts as not waiting, so the status reply still goes out.
  const auto started = deps.updater.identify(requester.pid);
  return started.ok() && *started == journal->process_start;
}

void install_update_handlers(HandlerTable& table, std::shared_ptr<const CommandContext> context,
                             Deps given) {
  // The given dependencies are const, so the gaps are filled in a copy that the handlers then
  // share. `given` must not be null, and only its updater part is completed: an empty
  // confirm_repaired_update stays empty.
  auto completed = std::make_shared<UpdateCommandDeps>(*given);
  completed->updater = updater::complete_updater_deps(completed->updater);
  const Deps deps = std::move(completed);
  table.set(pipe::CommandVariant::kStatus,
            [deps](pipe::Command, Requester requester,
                   std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
              auto reply = handle_status(*state);
              // The journal is read only in this phase; otherwise the field keeps what
              // handle_status gave it.
              if (reply.update_progress && reply.update_progress->phase == "installing") {
                reply.update_worker_waiting_for_caller =
                    worker_waits_for_requester(requester, *deps);
              }
              co_return reply;
            });
  table.set(
      pipe::CommandVariant::kPrepareUpdate,
      [context, deps](pipe::Command command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
        auto offer = std::get<pipe::PrepareUpdate>(std::move(command.value)).update;
        // The job holds its own copies of the shared pointers and the requester, so it does not
        // depend on the handler's closure while it runs on the pool.
        auto work = [context, deps, state, offer = std::move(offer), requester] {
          return handle_prepare_update(state->update, offer, requester, context->blocking, *deps);
        };
        const auto outcome = co_await run_update_job(context->blocking, std::move(work));
        if (!outcome) co_return outcome.error();
        auto reply = bare_reply();
        // Read after the job, so a newly started download already shows in the reply.
        reply.update_progress = updater::update_status(*state->update);
        co_return reply;
      });
  table.set(
      pipe::CommandVariant::kInstallUpdate,
      [context, deps](pipe::Command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
        auto work = [deps, state, requester] {
          return updater::dispatch_update(requester.owner, requester.session, requester.pid,
                                          state->update, deps->updater);
        };
        const auto outcome = co_await run_update_job(context->blocking, std::move(work));
        if (!outcome) co_return outcome.error();
        co_return bare_reply();
      });
  table.set(
      pipe::CommandVariant::kConfirmUpdate,
      [context, deps](pipe::Command command, Requester requester,
                      std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
        auto version = std::get<pipe::ConfirmUpdate>(std::move(command.value)).version;
        auto work = [deps, state, requester, version = std::move(version)] {
          return handle_confirm_update(*state->update, requester, version, *deps);
        };
        const auto outcome = co_await run_update_job(context->blocking, std::move(work));
        if (!outcome) co_return outcome.error();
        co_return bare_reply();
      });
}

}  // namespace ovrim::service
