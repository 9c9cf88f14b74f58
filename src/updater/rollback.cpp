// The rollback of a failed update and the relaunch of the desktop app around it. Attempts are
// counted across worker runs in the recovery record; after the third failed one only a setup
// program repairs the installation.
#include <utility>

#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater {
namespace {

using std::chrono::milliseconds;

// The backup folder put back in place of the installation folder.
common::Status restore_backup(WorkerContext& context) {
  WorkerDeps& deps = context.deps;
  if (auto previous = check_previous_version(context.backup, context.update); !previous) {
    return previous;
  }
  if (auto stopped = deps.stop_main_service(); !stopped) return stopped;
  wait_for_program_files(context.install, deps);
  if (platform::read_path_attributes(context.install)) {
    if (auto checked = platform::verify_protected_path(context.install); !checked) {
      return common::make_error(kPermissionDenied, "installation folder not protected");
    }
    if (auto closed = deps.stop_desktop_app(); !closed) return closed;
    if (auto removed = remove_tree_with_retry(context.install, deps); !removed) {
      return common::make_error(kUpdateFailed, "remove the new installation");
    }
  }
  if (auto moved = move_with_retry(context.backup, context.install, deps); !moved) {
    return common::make_error(kUpdateFailed, "put the backup back");
  }
  return {};
}

// Starts the launcher for the journal's user and lets it outlive the worker; a launcher that
// cannot leave its job is ended with it.
common::Status relaunch_released(WorkerContext& context) {
  auto launched = context.deps.relaunch_app_as_user(context.journal);
  if (!launched) return std::move(launched).error();
  if (auto released = (*launched)->release_job(); !released) {
    (*launched)->close_job(context.deps.limits.job_close_wait);
    return common::make_error(kUpdateFailed, "release the app");
  }
  return {};
}

// No backup and the installation is not the previous one: at least give the user the app when
// the new version is completely installed and none runs. The restoration still fails with the
// returned code.
common::Error give_installed_app(WorkerContext& context, common::Error code) {
  WorkerDeps& deps = context.deps;
  if (!deps.session_is_active(context.journal.session)) return code;
  const auto running = deps.find_desktop_app();
  if (!running) return running.error();
  if (*running || !deps.verify_installed_payload(context.manifest)) return code;
  if (auto relaunched = relaunch_released(context); !relaunched) {
    return std::move(relaunched).error();
  }
  return code;
}

// Whether the desktop app that asked for the update still runs.
bool requester_runs(WorkerContext& context) {
  auto process = context.deps.open_process(context.journal.pid);
  if (!process) return false;
  const auto created = process->creation_time();
  if (!created || *created != context.journal.process_start) return false;
  return process->wait(milliseconds(0)).outcome == platform::WaitOutcome::kTimedOut;
}

// Re-registers and starts the previous service, then gives the app back.
common::Status register_and_relaunch(WorkerContext& context) {
  WorkerDeps& deps = context.deps;
  auto install = deps.spawn_in_job(context.install / kServiceProgram, {"--install"});
  if (!install) return std::move(install).error();
  const auto waited = wait_polled([&] { return (*install)->wait(milliseconds(0)); },
                                  deps.limits.install_verb_run, deps);
  const auto code = (*install)->exit_code();
  const bool installed = waited.outcome == platform::WaitOutcome::kEnded && code && *code == 0;
  (*install)->close_job(deps.limits.job_close_wait);
  if (!installed) return common::make_error(kUpdateFailed, "--install");
  if (requester_runs(context) || !deps.session_is_active(context.journal.session)) return {};
  return relaunch_released(context);
}

// Puts the old installation back (from the backup, or keeps the one in place when it is the
// previous version), then registers the service and relaunches the app.
common::Status restore(WorkerContext& context) {
  if (platform::read_path_attributes(context.backup)) {
    if (auto restored = restore_backup(context); !restored) return restored;
  } else if (auto previous = check_previous_version(context.install, context.update); !previous) {
    return give_installed_app(context, std::move(previous).error());
  }
  return register_and_relaunch(context);
}

}  // namespace

common::Status restore_after_failed_update(WorkerContext& context) {
  if (auto rolling = context.set_phase(UpdatePhase::kRollingBack); !rolling) return rolling;
  const auto attempts = count_recovery_attempt();
  if (!attempts) return attempts.error();
  if (*attempts > kMaxRestoreAttempts) return context.set_phase(UpdatePhase::kRepairRequired);
  context.drop_launch();
  if (auto restored = restore(context); !restored) {
    if (auto recorded = record_update_failure("restore", restored.code()); !recorded) {
      return recorded;
    }
    if (*attempts == kMaxRestoreAttempts) {
      return context.set_phase(UpdatePhase::kRepairRequired);
    }
    return restored;
  }
  if (auto rolled = context.set_phase(UpdatePhase::kRolledBack); !rolled) return rolled;
  return finish_update(context);
}

common::Status settle_relaunch(WorkerContext& context) {
  WorkerDeps& deps = context.deps;
  if (context.launched && !context.released) {
    if (auto released = context.launched->release_job(); !released) return released;
    context.released = true;
    return {};
  }
  if (context.launched) return {};
  if (!deps.session_is_active(context.journal.session)) return {};
  return relaunch_released(context);
}

}  // namespace ovrim::updater
