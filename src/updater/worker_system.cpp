// The worker's use of this machine: programs in kill-on-close jobs, the processes it waits for,
// the main service it stops, its own registration and the user's session.
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/pipe_caller.hpp"
#include "platform/process/child_process.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "platform/session_state.hpp"
#include "platform/user_launch.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/release_payload.hpp"
#include "updater/updater_registration.hpp"
#include "updater/worker.hpp"

namespace ovrim::updater {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMainServiceName = "OvrimVPN";
constexpr std::uint32_t kSessionConnectActive = 0;  // WTSActive
// On Windows the all-ones id, 0xFFFFFFFF, means that no session is attached to the console, so it
// can't name a session worth querying.
constexpr std::uint32_t kNoSession = 4294967295u;

// Owns a started program together with the job that holds it, so one object decides how long the
// program lives. Destroying it closes the job, which takes the program along unless release_job
// has cleared the job's limits first. spawn_in_job and relaunch_app_as_user both hand back one of
// these.
class JobProcess final : public LaunchedApp {
 public:
  JobProcess(platform::KillOnCloseJob job, platform::ChildProcess process)
      : job_(std::move(job)), process_(std::move(process)) {
    // The job decides the process's end, not the handle's.
    process_.kill_on_drop = false;
  }
  ~JobProcess() override { job_.close(); }

  platform::WaitResult wait(milliseconds timeout) override { return process_.wait(timeout); }
  platform::SysResult<std::uint32_t> exit_code() override { return process_.exit_code(); }
  // The order matters: closing the job is what ends the program, and the wait then covers that
  // ending. The wait is bounded and its result dropped, so the caller isn't told whether the
  // program was gone within wait_limit.
  void close_job(milliseconds wait_limit) override {
    job_.close();
    (void)process_.wait(wait_limit);
  }
  // Must succeed before this object is destroyed if the program is to keep running afterwards.
  common::Status release_job() override {
    if (job_.release() != platform::kErrorSuccess) {
      return common::make_error(kUpdateFailed, "clear the job's limits");
    }
    return {};
  }

 private:
  platform::KillOnCloseJob job_;
  platform::ChildProcess process_;
};

// Windows doesn't give a process id to another process while a handle to the first is open. Once a
// caller has compared creation_time, a later wait therefore concerns that same process.
class OpenedProcess final : public WatchedProcess {
 public:
  explicit OpenedProcess(platform::ProcessHandle handle) : handle_(std::move(handle)) {}
  platform::SysResult<std::uint64_t> creation_time() override { return handle_.creation_time(); }
  platform::WaitResult wait(milliseconds timeout) override { return handle_.wait(timeout); }

 private:
  platform::ProcessHandle handle_;
};

// The path is checked before anything is created, so a refused program leaves nothing to undo. The
// job is configured before the spawn, because the program would otherwise start in a job without
// its limits.
common::Result<std::unique_ptr<LaunchedApp>> spawn_in_job(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (auto checked = platform::verify_protected_path(program); !checked) {
    return common::make_error(kPermissionDenied, "program not protected");
  }
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  auto job = platform::KillOnCloseJob::create();
  if (!job || job->configure() != platform::kErrorSuccess) {
    return common::make_error(kUpdateFailed, "job");
  }
  // Started suspended and placed in the job before it runs; a failed placement ends it.
  auto child =
      platform::spawn_child_in_job(platform::ChildSpec{program, *folder, {}}, arguments, *job);
  if (!child) return common::make_error(kUpdateFailed, "start the program in its job");
  return std::unique_ptr<LaunchedApp>(
      std::make_unique<JobProcess>(std::move(*job), std::move(*child)));
}

// Waiting needs the synchronize right, and reading the creation time needs the limited query
// right. Null stands for every failure to open, so a process that has ended and one that may not
// be opened look the same to the caller.
std::unique_ptr<WatchedProcess> open_watched(std::uint32_t pid) {
  auto handle = platform::open_process(
      pid, platform::kProcessSynchronize | platform::kProcessQueryLimitedInformation);
  if (!handle) return nullptr;
  return std::make_unique<OpenedProcess>(std::move(*handle));
}

// Has three outcomes: an error when the service manager can't be opened, a null pointer with the
// reason in open_error when the service can't be, and otherwise the open service. Callers must
// test the pointer as well as the result. On Windows a service handle stays valid after the
// manager handle it came from is closed, so it can be returned on its own.
common::Result<std::unique_ptr<platform::ServiceHandle>> open_for_worker(
    std::string_view name, platform::Win32Error& open_error) {
  auto manager =
      platform::open_service_manager(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return common::make_error("approvalRequired", "service manager");
  auto service = (*manager)->open_service(name, kUpdaterServiceRights);
  if (!service) {
    open_error = service.error();
    return std::unique_ptr<platform::ServiceHandle>();
  }
  return std::move(*service);
}

}  // namespace

// Reads just session_is_active and install_dir from deps. The checks on session, user and launcher
// all come before the environment and the job are made, so a refusal starts nothing.
common::Result<std::unique_ptr<LaunchedApp>> relaunch_app_as_user(const Journal& journal,
                                                                  const WorkerDeps& deps) {
  if (!deps.session_is_active(journal.session)) {
    return common::make_error(kUpdateFailed, "session not active");
  }
  auto token = platform::session_user_token(journal.session);
  if (!token) return common::make_error(kUpdateFailed, "session user token");
  // Only ever the user who asked for the update.
  const auto raw_sid = platform::token_user_sid(*token);
  if (!raw_sid) return common::make_error(kPermissionDenied, "token user");
  auto sid = platform::sid_text_to_utf8(*raw_sid);
  if (!sid) return std::move(sid).error();
  // A session id says where to start the app, not for whom. If the journal names session 2 and
  // someone else is signed in there by now, the token's SID differs from journal.owner and the
  // launch is refused.
  if (*sid != journal.owner) return common::make_error(kPermissionDenied, "another user");
  auto install = deps.install_dir();
  if (!install) return std::move(install).error();
  const std::filesystem::path launcher = *install / kLauncherProgram;
  // The folder is checked as well as the launcher, since whoever may write to the folder could
  // replace the file in it.
  if (!platform::verify_protected_path(*install) || !platform::verify_protected_path(launcher)) {
    return common::make_error(kPermissionDenied, "launcher not protected");
  }
  auto environment = platform::create_user_environment(*token);
  if (!environment) return common::make_error(kUpdateFailed, "user environment");
  auto job = platform::KillOnCloseJob::create();
  if (!job || job->configure() != platform::kErrorSuccess) {
    return common::make_error(kUpdateFailed, "job");
  }
  auto child = platform::spawn_user_child_in_job(*token, *environment, launcher, *install, *job);
  if (!child) return common::make_error(kUpdateFailed, "start the launcher in its job");
  return std::unique_ptr<LaunchedApp>(
      std::make_unique<JobProcess>(std::move(*job), std::move(*child)));
}

// Session 0 is where Windows runs services, so no user's desktop is found there.
bool session_is_active(std::uint32_t session) {
  if (session == 0 || session == kNoSession) return false;
  const auto state = platform::query_session_connect_state(session);
  // The active state is the value 0, which is also what value starts as. A failed or short answer
  // has to be turned away here, or it would read as an active session.
  if (!state || state->size() != 4) return false;
  std::uint32_t value = 0;
  std::memcpy(&value, state->data(), 4);
  return value == kSessionConnectActive;
}

// Succeeds when the service isn't installed or has already stopped, so it can be repeated after an
// interrupted run.
common::Status stop_main_service(const WorkerDeps& deps) {
  platform::Win32Error open_error = platform::kErrorSuccess;
  auto service = open_for_worker(kMainServiceName, open_error);
  if (!service) return std::move(service).error();
  if (!*service) {
    if (open_error == platform::kErrorServiceDoesNotExist) return {};
    return common::make_error("serviceUnavailable", "open the service");
  }
  platform::ServiceHandle& handle = **service;
  const auto first = handle.query_status();
  if (!first) return common::make_error("serviceUnavailable", "query the service");
  if (first->state == platform::kStateStopped) return {};
  // A service already in the stop-pending state gets no second request, as Windows would refuse
  // it; the loop below just waits for it.
  if (first->state != platform::kStateStopPending && handle.stop() != platform::kErrorSuccess) {
    return common::make_error("serviceUnavailable", "stop the service");
  }
  // Sleeps after each query that doesn't find the service stopped. With an interval of 250 ms, for
  // example, 60 rounds give up after about 15 seconds.
  for (unsigned poll = 0; poll < 60; ++poll) {
    const auto status = handle.query_status();
    if (!status) return common::make_error("serviceUnavailable", "query the service");
    if (status->state == platform::kStateStopped) return {};
    deps.sleep(deps.limits.poll_interval);
  }
  return common::make_error("serviceUnavailable", "the service did not stop");
}

common::Status remove_updater_registration() {
  platform::Win32Error open_error = platform::kErrorSuccess;
  auto service = open_for_worker(kUpdaterServiceName, open_error);
  if (!service) return std::move(service).error();
  if (!*service) {
    // Marked for delete counts as done: Windows drops such an entry by itself once the service has
    // stopped and its last handle is closed.
    if (open_error == platform::kErrorServiceDoesNotExist ||
        open_error == platform::kErrorServiceMarkedForDelete) {
      return {};
    }
    return common::make_error(kUpdateFailed, "open the updater service");
  }
  if ((*service)->remove() != platform::kErrorSuccess) {
    return common::make_error(kUpdateFailed, "delete the updater service");
  }
  return {};
}

// Fills in just the members the caller left empty, so a test can replace some and keep the rest.
// The order is part of the code: sleep, session_is_active and install_dir must be set before the
// lambdas below copy them.
WorkerDeps complete_worker_deps(WorkerDeps deps) {
  if (!deps.clock) deps.clock = &common::SystemClock::instance();
  if (!deps.sleep) deps.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  if (!deps.install_dir) deps.install_dir = [] { return platform::install_dir(); };
  if (!deps.spawn_in_job) deps.spawn_in_job = spawn_in_job;
  if (!deps.open_process) deps.open_process = open_watched;
  if (!deps.stop_main_service) {
    // Captures copies, because deps is a local of this function and a reference to it would
    // dangle. The new WorkerDeps carries just what stop_main_service reads; if that function comes
    // to use another member, it must be captured and set here too, or it will be empty.
    deps.stop_main_service = [sleep = deps.sleep, limits = deps.limits] {
      WorkerDeps own;
      own.sleep = sleep;
      own.limits = limits;
      return stop_main_service(own);
    };
  }
  if (!deps.remove_updater_registration) {
    deps.remove_updater_registration = [] { return remove_updater_registration(); };
  }
  if (!deps.session_is_active) deps.session_is_active = session_is_active;
  if (!deps.verify_installed_payload) {
    deps.verify_installed_payload = [](const Manifest& m) { return verify_installed_payload(m); };
  }
  if (!deps.check_exclusive_write_open) {
    deps.check_exclusive_write_open = platform::check_exclusive_write_open;
  }
  // The desktop app's programs belong to the service program; without them the steps that need
  // them fail rather than skip.
  if (!deps.stop_desktop_app) {
    deps.stop_desktop_app = [] { return common::make_error(kUpdateFailed, "no app control"); };
  }
  if (!deps.find_desktop_app) {
    deps.find_desktop_app = []() -> common::Result<bool> {
      return common::make_error(kUpdateFailed, "no app control");
    };
  }
  if (!deps.relaunch_app_as_user) {
    // The same rule holds here: relaunch_app_as_user sees these two members and no others.
    deps.relaunch_app_as_user = [session_is_active = deps.session_is_active,
                                 install_dir = deps.install_dir](const Journal& journal) {
      WorkerDeps own;
      own.session_is_active = session_is_active;
      own.install_dir = install_dir;
      return relaunch_app_as_user(journal, own);
    };
  }
  return deps;
}

}  // namespace ovrim::updater
