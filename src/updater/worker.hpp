#pragma once
// The updater worker: the copy of the service program that runs as "OvrimVPNUpdater", replaces
// the installation while none of its programs runs, and puts the previous one back when a step
// fails. It is driven by the update journal alone, so a run that was stopped or crashed half-way
// is finished or undone by the next run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/process_control.hpp"
#include "updater/journal.hpp"
#include "updater/manifest.hpp"
#include "updater/offer_verifier.hpp"

namespace ovrim::updater {

inline constexpr std::string_view kBackupFolderName = ".OvrimVPN-previous";
inline constexpr std::string_view kConfirmedFile = "confirmed";
#if defined(_WIN32)
inline constexpr std::string_view kServiceProgram = "tormane.exe";
inline constexpr std::string_view kEngineProgram = "velmora.exe";
inline constexpr std::string_view kLauncherProgram = "ardenix.exe";
#else
inline constexpr std::string_view kServiceProgram = "tormane";
inline constexpr std::string_view kEngineProgram = "velmora";
inline constexpr std::string_view kLauncherProgram = "ardenix";
#endif

// The worker's bounded waits.
struct WorkerLimits {
  std::chrono::milliseconds requester_wait{30000};
  std::chrono::milliseconds poll_interval{250};
  unsigned program_file_attempts = 40;
  unsigned move_retries = 47;
  std::chrono::milliseconds installer_run{180000};
  std::chrono::milliseconds version_check_run{10000};
  std::chrono::milliseconds job_close_wait{5000};
  unsigned confirmation_polls = 240;
  std::chrono::milliseconds install_verb_run{30000};
};

inline constexpr std::uint32_t kMaxRestoreAttempts = 3;

// A program the worker started inside a kill-on-close job (the setup program, a version check,
// "--install", the relaunched launcher).
class LaunchedApp {
 public:
  virtual ~LaunchedApp() = default;
  // Waits at most `timeout` (0: only looks).
  virtual platform::WaitResult wait(std::chrono::milliseconds timeout) = 0;
  // The exit code once the program ended (platform::kStillActive before).
  virtual platform::SysResult<std::uint32_t> exit_code() = 0;
  // Closes the job, which ends the program and everything it started, then waits up to
  // `wait_limit` for the program.
  virtual void close_job(std::chrono::milliseconds wait_limit) = 0;
  // Clears the job's kill-on-close limit and closes the job: the program outlives the worker.
  // "updateFailed" leaves it in the job.
  virtual common::Status release_job() = 0;
};

// Another process looked at by id (the desktop app that asked for the update).
class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  virtual platform::SysResult<std::uint64_t> creation_time() = 0;
  virtual platform::WaitResult wait(std::chrono::milliseconds timeout) = 0;
};

// What the worker uses of the machine; tests replace any member.
struct WorkerDeps {
  const common::Clock* clock = &common::SystemClock::instance();
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<common::Result<std::filesystem::path>()> install_dir;
  // Starts `program` with `arguments` in a kill-on-close job, the update folder as its folder.
  std::function<common::Result<std::unique_ptr<LaunchedApp>>(
      const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      spawn_in_job;
  // The process with that id opened to wait for it; null when it cannot be opened.
  std::function<std::unique_ptr<WatchedProcess>(std::uint32_t pid)> open_process;
  std::function<common::Status()> stop_desktop_app;
  std::function<common::Result<bool>()> find_desktop_app;
  std::function<common::Status()> stop_main_service;
  std::function<common::Status()> remove_updater_registration;
  std::function<bool(std::uint32_t session)> session_is_active;
  // Starts the launcher in the journal's session for its owner, in a kill-on-close job.
  std::function<common::Result<std::unique_ptr<LaunchedApp>>(const Journal&)> relaunch_app_as_user;
  // The installation matches the setup program's payload list.
  std::function<common::Status(const Manifest&)> verify_installed_payload;
  // Exclusive write open of a program file; kErrorSuccess or the error.
  std::function<platform::Win32Error(const std::filesystem::path&)> check_exclusive_write_open;
  WorkerLimits limits;
};

// This machine for every member left empty.
WorkerDeps complete_worker_deps(WorkerDeps deps);

// One service run of the worker.
struct WorkerContext {
  WorkerContext(Journal journal, Manifest manifest, const OfferVerifier& verifier,
                std::filesystem::path install, std::filesystem::path update, WorkerDeps deps);
  ~WorkerContext();
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  Journal journal;
  Manifest manifest;
  const OfferVerifier& verifier;
  std::filesystem::path install;  // the installation folder
  std::filesystem::path backup;   // ".OvrimVPN-previous" beside it
  std::filesystem::path update;   // the update folder
  WorkerDeps deps;
  // The relaunched launcher while it is held in its job; `released` once it may stay.
  std::unique_ptr<LaunchedApp> launched;
  bool released = false;

  // Drops a held launch: its job is closed (ending it) and the worker waits for it.
  void drop_launch();
  // Writes the journal with `phase`; a failed write keeps the previous phase here.
  common::Status set_phase(UpdatePhase phase);
};

// The worker's pass for the journal's phase.
common::Status run_update_worker(WorkerContext& context);

// The setup program in silent update mode, then the new service program's version check.
common::Status run_installer(WorkerContext& context);
// Relaunches the app and waits for the marker with the offered version.
common::Status await_confirmation(WorkerContext& context);
// Removes the backup, writes the result and removes the updater's registration.
common::Status finish_update(WorkerContext& context);

// The rollback: attempts 1 to 3 restore the previous installation; later ones give up.
common::Status restore_after_failed_update(WorkerContext& context);
// After the commit: the relaunched app leaves its job, or one is started when none ran.
common::Status settle_relaunch(WorkerContext& context);

// Folder rename and removal, retried every `pause` (at most `retries` more times) while the
// failure is a denied permission, a folder that is not empty, or a sharing or lock violation.
common::Status move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               const WorkerDeps& deps);
common::Status remove_tree_with_retry(const std::filesystem::path& folder, const WorkerDeps& deps);
// Waits until the service and engine programs can be opened exclusively; goes on regardless
// after the last attempt.
void wait_for_program_files(const std::filesystem::path& install, const WorkerDeps& deps);
// The folder is protected and its "tormane.exe" has the digest of the worker's own copy.
common::Status check_previous_version(const std::filesystem::path& folder,
                                      const std::filesystem::path& update);
// Starts the launcher, without arguments, for the journal's owner in the journal's session and
// inside a kill-on-close job, using `deps.session_is_active` and `deps.install_dir`:
// "updateFailed" when the session is not active, has no user token, or the start fails;
// "permissionDenied" when the session's user is not the owner or the installation folder or the
// launcher is not protected; "invalidConfiguration" for a SID text that is too long or not UTF-16.
common::Result<std::unique_ptr<LaunchedApp>> relaunch_app_as_user(const Journal& journal,
                                                                  const WorkerDeps& deps);
// The session exists, is neither 0 nor the "no session" id, and is active.
bool session_is_active(std::uint32_t session);
// Stops "OvrimVPN" and waits until it has stopped; a service that does not exist is stopped.
common::Status stop_main_service(const WorkerDeps& deps);
// Deletes "OvrimVPNUpdater"; one that does not exist or is already marked counts as deleted.
common::Status remove_updater_registration();
// Waits for a launched program, looking every poll interval on the worker's clock.
platform::WaitResult wait_polled(const std::function<platform::WaitResult()>& look,
                                 std::chrono::milliseconds limit, const WorkerDeps& deps);

}  // namespace ovrim::updater
