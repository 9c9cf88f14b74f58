// The worker's pass over the journal: the installation sequence from "dispatched" to
// "committed", and the clean-up of a finished update.
#include "updater/worker.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater {
namespace {

using std::chrono::milliseconds;

common::Error failure(std::string_view code, std::string_view detail = {}) {
  return common::make_error(code, detail);
}

// A failed step, with the step text it is recorded under.
struct StepFailure {
  std::string step;
  common::Error error;
};

// Whether the path exists; "storageUnavailable" when that cannot be told.
common::Result<bool> path_exists(const std::filesystem::path& path) {
  const auto attributes = platform::read_path_attributes(path);
  if (attributes) return true;
  // Not found is the one error that means absent. Others stay errors, so that a backup that merely
  // cannot be examined is not taken as missing before the move.
  if (attributes.code() == platform::kNotFound) return false;
  return failure(kStorageUnavailable, "cannot examine path");
}

// Opens the requester and waits for it when it is still the very process that asked.
std::optional<StepFailure> wait_for_requester(WorkerContext& context) {
  // An empty result means that the installation may go on, either because the requester has ended
  // or because the id now belongs to another process.
  const Journal& journal = context.journal;
  auto process = context.deps.open_process(journal.pid);
  if (!process) return std::nullopt;  // gone
  const auto created = process->creation_time();
  // The process may still be the requester, so failing to identify it stops the update instead of
  // skipping the wait.
  if (!created) return StepFailure{"identifyRequester", failure(kPermissionDenied)};
  if (*created != journal.process_start) return std::nullopt;  // the id was reused
  // Each look has a zero timeout; the waiting itself is done by wait_polled with the context's
  // clock and sleep, 30000 ms by default.
  const auto waited = wait_polled([&] { return process->wait(milliseconds(0)); },
                                  context.deps.limits.requester_wait, context.deps);
  if (waited.outcome == platform::WaitOutcome::kEnded) return std::nullopt;
  if (waited.outcome == platform::WaitOutcome::kTimedOut) {
    return StepFailure{"waitForRequester", failure("timeout")};
  }
  return StepFailure{"waitForRequester", failure("waitFailed")};
}

// The installation from the offer's check to the commit; the first failure with its step text.
std::optional<StepFailure> install_steps(WorkerContext& context) {
  // The order matters: checks that change nothing come first, then the programs are closed, and
  // only then is the folder moved. A failure before the move therefore leaves the installation
  // where it was.
  WorkerDeps& deps = context.deps;
  if (auto offer = context.verifier.verify_update_offer(context.journal.update,
                                                        common::unix_now(*deps.clock));
      !offer) {
    return StepFailure{"verifyOffer", std::move(offer).error()};
  }
  if (auto installer = verify_installer(context.manifest); !installer) {
    return StepFailure{"verifyInstaller", std::move(installer).error()};
  }
  const auto backup = path_exists(context.backup);
  if (!backup) return StepFailure{"checkBackup", backup.error()};
  // A backup already there may hold an earlier installation, so it is not overwritten.
  if (*backup) return StepFailure{"checkBackup", failure("backupAlreadyExists")};
  if (auto previous = check_previous_version(context.install, context.update); !previous) {
    return StepFailure{"verifyPrevious", std::move(previous).error()};
  }
  if (auto requester = wait_for_requester(context)) return requester;
  if (auto closed = deps.stop_desktop_app(); !closed) {
    return StepFailure{"closeApp", std::move(closed).error()};
  }
  if (auto stopped = deps.stop_main_service(); !stopped) {
    return StepFailure{"stopService", std::move(stopped).error()};
  }
  // Gives no result to test: if a program file is still held after the wait, the move below
  // retries and reports the failure.
  wait_for_program_files(context.install, deps);
  // From here until the setup program has run there is no installation folder, and going back
  // means restoring the backup.
  if (auto moved = move_with_retry(context.install, context.backup, deps); !moved) {
    return StepFailure{"movePrevious", failure(kStorageUnavailable, moved.error().detail)};
  }
  if (auto installed = run_installer(context); !installed) {
    return StepFailure{"install", std::move(installed).error()};
  }
  if (auto confirmed = await_confirmation(context); !confirmed) {
    return StepFailure{"confirm", std::move(confirmed).error()};
  }
  // This is the turning point for later runs: one that finds "installing" in the journal restores
  // the previous version, one that finds "committed" only finishes.
  if (auto committed = context.set_phase(UpdatePhase::kCommitted); !committed) {
    return StepFailure{"commit", std::move(committed).error()};
  }
  return std::nullopt;
}

common::Status install_update(WorkerContext& context) {
  // Written before the first step, so that a run cut short anywhere in the sequence is undone by
  // the next one.
  if (auto started = context.set_phase(UpdatePhase::kInstalling); !started) return started;
  if (auto failed = install_steps(context)) {
    // The cause is recorded before the rollback starts. If that fails, the phase is still
    // "installing" and the next run does the restoring.
    if (auto recorded = record_update_failure(failed->step, failed->error.code); !recorded) {
      return recorded;
    }
    return restore_after_failed_update(context);
  }
  // The relaunched app has to be settled before the context goes away, because its destructor
  // closes the job of a launch not yet released and so ends the app.
  if (auto settled = settle_relaunch(context); !settled) return settled;
  return finish_update(context);
}

// Runs a program of the installation in a job, waits at most `limit` and requires exit code 0.
common::Status run_to_success(WorkerContext& context, const std::filesystem::path& program,
                              const std::vector<std::string>& arguments, milliseconds limit) {
  auto launched = context.deps.spawn_in_job(program, arguments);
  if (!launched) return std::move(launched).error();
  LaunchedApp& app = **launched;
  const auto waited = wait_polled([&] { return app.wait(milliseconds(0)); }, limit, context.deps);
  bool succeeded = false;
  // A timeout or a failed wait leaves the result false; the exit code counts only after the
  // program has ended.
  if (waited.outcome == platform::WaitOutcome::kEnded) {
    const auto code = app.exit_code();
    succeeded = code && *code == 0;
  }
  // Closed on success and failure alike, so that a program over its limit, or a child it left
  // behind, does not keep running.
  app.close_job(context.deps.limits.job_close_wait);
  if (!succeeded) return failure(kUpdateFailed, program.filename().string());
  return {};
}

// The marker's bytes when it is protected and readable.
common::Result<std::string> read_marker(const std::filesystem::path& marker) {
  // Protection is checked before the content is read, since these bytes decide whether the update
  // is committed.
  if (auto checked = platform::verify_protected_path(marker); !checked) {
    return failure(kPermissionDenied, "marker not protected");
  }
  std::ifstream in(marker, std::ios::binary);
  if (!in) return failure(kUpdateFailed, "marker unreadable");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failure(kUpdateFailed, "marker unreadable");
  return bytes;
}

}  // namespace

// The backup path is built from the member install, not from the parameter, which has been moved
// from by then; install must therefore stay declared before backup. With "/opt/OvrimVPN" the
// backup is "/opt/.OvrimVPN-previous".
WorkerContext::WorkerContext(Journal journal_in, Manifest manifest_in,
                             const OfferVerifier& verifier_in, std::filesystem::path install_in,
                             std::filesystem::path update_in, WorkerDeps deps_in)
    : journal(std::move(journal_in)),
      manifest(std::move(manifest_in)),
      verifier(verifier_in),
      install(std::move(install_in)),
      backup(install.parent_path() / kBackupFolderName),
      update(std::move(update_in)),
      deps(complete_worker_deps(std::move(deps_in))) {}

WorkerContext::~WorkerContext() { drop_launch(); }

common::Status WorkerContext::set_phase(UpdatePhase phase) {
  const UpdatePhase before = journal.phase;
  journal.phase = phase;
  auto written = write_update_journal(journal);
  // Keeps the phase in memory equal to the last one written, as later decisions read it from here.
  if (!written) journal.phase = before;
  return written;
}

void WorkerContext::drop_launch() {
  // A released app is left running and only its handle is dropped. The flag is cleared below so
  // that the next launch starts out as held.
  if (launched && !released) launched->close_job(deps.limits.job_close_wait);
  launched.reset();
  released = false;
}

common::Status run_update_worker(WorkerContext& context) {
  switch (context.journal.phase) {
    case UpdatePhase::kDispatched:
      return install_update(context);
    case UpdatePhase::kInstalling:
    case UpdatePhase::kRollingBack:
      return restore_after_failed_update(context);
    case UpdatePhase::kRepairRequired:
    // These phases leave nothing for this pass to do, so it succeeds without touching files or the
    // registration.
    case UpdatePhase::kManualRepair:
    case UpdatePhase::kRecovered:
      return {};
    case UpdatePhase::kCommitted:
      // A run cut short after the commit repeats both steps, which is why they follow the same
      // order as in install_update.
      if (auto settled = settle_relaunch(context); !settled) return settled;
      return finish_update(context);
    case UpdatePhase::kRolledBack:
      return finish_update(context);
    case UpdatePhase::kPrepared:
      break;
  }
  return failure(kUpdateInvalid, "nothing dispatched");
}

common::Status run_installer(WorkerContext& context) {
  const std::filesystem::path installer = context.update / "installer.exe";
  // The folder argument comes last because an NSIS setup program takes "/D=" only as its final
  // parameter.
  if (auto ran =
          run_to_success(context, installer,
                         {"/S", "/UPDATE", std::string("/D=").append(context.install.string())},
                         context.deps.limits.installer_run);
      !ran) {
    return ran;
  }
  // The new folder is checked before a program from it is started.
  if (auto checked = platform::verify_protected_path(context.install); !checked) {
    return failure(kPermissionDenied, "new installation not protected");
  }
  return run_to_success(context, context.install / kServiceProgram,
                        {"--expect-version", context.manifest.version},
                        context.deps.limits.version_check_run);
}

common::Status await_confirmation(WorkerContext& context) {
  WorkerDeps& deps = context.deps;
  const std::filesystem::path marker = context.update / kConfirmedFile;
  const auto present = path_exists(marker);
  if (!present) return present.error();
  // A marker left by an earlier attempt at the same version would confirm this one at once, so it
  // must be gone before the launch.
  if (*present) {
    if (auto checked = platform::verify_protected_path(marker); !checked) {
      return failure(kPermissionDenied, "marker not protected");
    }
    if (auto removed = platform::remove_file(marker); !removed) {
      return failure(kUpdateFailed, "stale marker");
    }
  }
  // Ends a launch still held from before, which the assignment below would otherwise replace
  // without closing its job.
  context.drop_launch();
  auto launched = deps.relaunch_app_as_user(context.journal);
  if (!launched) return std::move(launched).error();
  context.launched = std::move(*launched);
  // With the default limits this is 240 looks 250 ms apart, about 60 seconds.
  for (unsigned poll = 0; poll < deps.limits.confirmation_polls; ++poll) {
    // Looked at before the marker, so an app that wrote it and then ended does not confirm the
    // update.
    if (context.launched->wait(milliseconds(0)).outcome != platform::WaitOutcome::kTimedOut) {
      return failure(kUpdateFailed, "the relaunched app ended");
    }
    const auto written = path_exists(marker);
    if (written && *written) {
      auto bytes = read_marker(marker);
      if (!bytes) return std::move(bytes).error();
      // The bytes must equal the version exactly, so even a trailing line break does not match.
      // Other content, such as a half-written marker, just leads to another look.
      if (*bytes == context.manifest.version) return {};
    }
    deps.sleep(deps.limits.poll_interval);
  }
  return failure(kUpdateFailed, "no confirmation");
}

common::Status finish_update(WorkerContext& context) {
  const auto backup = path_exists(context.backup);
  if (backup && *backup) {
    if (auto checked = platform::verify_protected_path(context.backup); !checked) {
      return failure(kPermissionDenied, "backup not protected");
    }
    if (auto removed = remove_tree_with_retry(context.backup, context.deps); !removed) {
      return failure(kUpdateFailed, "backup removal");
    }
  }
  // The version for the result comes from the stored offer, verified once more.
  const auto offer = context.verifier.verify_stored_offer(context.journal.update);
  if (!offer) return offer.error();
  const bool committed = context.journal.phase == UpdatePhase::kCommitted;
  // Both endings report 100 percent: a commit gives "complete" without a code, a rollback gives
  // "rolledBack" with "updateRolledBack".
  Progress result{committed ? "complete" : "rolledBack", offer->version, 100,
                  committed ? std::nullopt : std::optional<std::string>("updateRolledBack")};
  if (auto written = write_update_result(result); !written) return written;
  // Comes last because the registration is what lets the service manager start the worker again;
  // after a failure above, a later run can repeat the clean-up.
  return context.deps.remove_updater_registration();
}

}  // namespace ovrim::updater
