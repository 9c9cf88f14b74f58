/*
 * Has the desktop program delete the user's account data ahead of an uninstall, with the main
 * service stopped meanwhile. The installation is validated and a registered updater ruled out
 * first, so a failure there leaves the service untouched. The clean-up then runs as the desktop
 * user where a token can be had, and its exit code decides the result. Success leaves the service
 * stopped; a failed clean-up brings it back through install_service, and the caller still gets the
 * clean-up's error.
 */
#include "service/cli/prepare_uninstall.hpp"

#include <optional>
#include <variant>

#include "platform/user_launch.hpp"
#include "service/cli/desktop_app.hpp"
#include "service/cli/service_registration.hpp"
#include "service/cli/updater_registration.hpp"

namespace ovrim::service {

namespace {

namespace fs = std::filesystem;

std::string win32_detail(platform::Win32Error error) {
  return "Win32 error " + std::to_string(error);
}

// Carries a failed step back without reporting it, because start_cleanup may print it or drop it
// and try another way. The step is a view, so it must point to text that outlives the call, such
// as the literals used here.
struct LaunchFailure {
  std::string_view step;
  platform::Win32Error error = platform::kErrorSuccess;
};

// Starts the clean-up as the user the token belongs to.
std::variant<platform::ProcessHandle, LaunchFailure> start_as_desktop_user(
    const platform::UserToken& token, bool shell_token, const fs::path& program,
    const fs::path& folder) {
  // The order is fixed: the environment is made from the primary token, and the start needs both.
  auto primary = platform::duplicate_primary_token(token);
  if (!primary) return LaunchFailure{"copy the desktop user's token", primary.error()};
  auto environment = platform::create_user_environment(*primary);
  if (!environment)
    return LaunchFailure{"load the desktop user's environment", environment.error()};
  auto started = platform::start_process_as_user(
      *primary, *environment, program, {std::string(kCleanupSwitch)}, folder, shell_token);
  if (!started) return LaunchFailure{"start cleanup as the desktop user", started.error()};
  return std::move(*started);
}

// Starts the clean-up as the shell's user, else with this process's linked token, else as this
// process itself.
common::Result<platform::ProcessHandle> start_cleanup(const SetupContext& context,
                                                      const fs::path& program,
                                                      const fs::path& folder) {
  std::optional<platform::UserToken> token = platform::open_shell_token();
  // Noted before the linked token can take its place, since afterwards the optional is filled in
  // both cases.
  const bool shell_token = token.has_value();
  if (!token) token = platform::open_linked_token();
  if (!token) return start_cleanup_process(context, program, folder);
  auto started = start_as_desktop_user(*token, shell_token, program, folder);
  if (auto* process = std::get_if<platform::ProcessHandle>(&started)) return std::move(*process);
  const auto& failure = std::get<LaunchFailure>(started);
  // With a known desktop user there is no second attempt: the clean-up looks for the data of the
  // user it runs as, so under another account it could report success without touching the right
  // data.
  if (shell_token) return uninstall_failed(context, failure.step, win32_detail(failure.error));
  // A linked token that failed is dropped without a message, and only the outcome of this last
  // attempt is reported.
  return start_cleanup_process(context, program, folder);
}

// Waits for the clean-up (ending it when it overruns) and reads its exit code.
common::Status await_cleanup(const SetupContext& context, platform::ProcessHandle& process) {
  // Any outcome other than kEnded counts as an overrun, a failed wait included. The process is
  // then ended and given a bounded time to go. Both results are ignored, as the answer is a
  // failure either way.
  if (process.wait(context.limits.cleanup_wait).outcome != platform::WaitOutcome::kEnded) {
    (void)process.terminate(1);
    (void)process.wait(context.limits.cleanup_terminate_wait);
    return uninstall_failed(context, "remove account data",
                            "cleanup did not finish within 30 seconds");
  }
  // Read only after the wait has confirmed the end, so it is the final code and not that of a
  // process still running.
  const auto code = process.exit_code();
  if (!code)
    return uninstall_failed(context, "read the cleanup result", win32_detail(code.error()));
  if (*code != 0)
    return uninstall_failed(context, "remove account data", cleanup_result_text(*code));
  return {};
}

// Checks that the installed programs are protected, then runs the desktop program's clean-up
// of the account's data and waits for its result.
common::Status remove_account_data(SetupContext& context) {
  auto folder = context.install_dir();
  // Passed on as it came, without a step of its own.
  if (!folder) return std::move(folder).error();
  const fs::path launcher = *folder / std::string(kLauncherProgramFile);
  const fs::path desktop = *folder / std::string(kDesktopProgramFile);
  // The folder is checked along with the programs, since whoever can write to it could swap the
  // files inside. This has to come before the start, because the clean-up may run with this
  // process's own rights.
  for (const auto& path : {*folder, launcher, desktop}) {
    if (!context.verify_protected_path(path)) {
      return uninstall_failed(context, "validate the installed app", "permissionDenied");
    }
  }
  auto process = start_cleanup(context, desktop, *folder);
  if (!process) return std::move(process).error();
  return await_cleanup(context, *process);
}

}  // namespace

// Turns the clean-up's exit code into the reason printed after the step. Codes without a text of
// their own, such as 1 or 7, keep their number: 7 gives "cleanup exited with code 7". Here
// await_cleanup handles 0 itself and never asks for it.
std::string cleanup_result_text(std::uint32_t exit_code) {
  switch (exit_code) {
    case 0:
      return "success";
    case 2:
      return "could not turn off starting the app at sign-in";
    case 3:
      return "could not find the user's local app data folder";
    case 4:
      return "the app data folder is redirected or not a folder; it was left unchanged";
    case 5:
      return "could not delete the saved account files";
    default:
      return "cleanup exited with code " + std::to_string(exit_code);
  }
}

// Uses this process's own account, and serves start_cleanup both when no token is found and when
// the linked one fails.
common::Result<platform::ProcessHandle> start_cleanup_process(const SetupContext& context,
                                                              const fs::path& desktop_program,
                                                              const fs::path& install_folder) {
  auto started = platform::start_process_hidden(desktop_program, {std::string(kCleanupSwitch)},
                                                install_folder);
  if (!started)
    return uninstall_failed(context, "start cleanup process", win32_detail(started.error()));
  return std::move(*started);
}

common::Status prepare_uninstall(SetupContext& context) {
  if (auto program = context.validate_install(); !program) {
    return uninstall_failed(context, "validate the installation", program.code());
  }
  // Three answers are told apart: the query failed, an updater is registered, or there is none.
  // Being registered is enough to refuse, whether or not it runs.
  const auto updater = query_updater_registration(context);
  if (!updater) return uninstall_failed(context, "query the update service", updater.code());
  if (*updater) {
    return uninstall_failed(context, "check for updates in progress",
                            "an update is still being installed; wait for it to finish");
  }
  // Comes after the checks and before the clean-up, so the service is not at work while the data
  // is deleted. If stopping fails, no restart is tried.
  if (auto stopped = stop_main_service(context); !stopped) {
    return uninstall_failed(context, "stop the background service", stopped.code());
  }
  // Held until the end, so that the outcome of the restart cannot replace it.
  auto removed = remove_account_data(context);
  if (removed) return {};
  // The files stay, so the service goes back to work; the answer is still the failure.
  if (install_service(context)) {
    context.console.error_line(
        "The installation was left in place and its background service restarted.");
  } else {
    // By now install_service has printed its own reason, so this line only sums up the state the
    // machine is left in.
    context.console.error_line(
        "The installation was left in place, but its background service could not be "
        "restarted.");
  }
  return removed;
}

}  // namespace ovrim::service
