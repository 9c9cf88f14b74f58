/*
 * Runs the three operations that change the installation, as coroutines over the host's shared
 * state. Setup and uninstall resolve a program in the installation folder, test its path and hand
 * the start to run_blocking. Update checks the feed, verifies the offer that the check kept and
 * sends it to the service as two commands, prepare and then install. State is touched here in
 * short scopes under state_mutex that close before the next co_await, so values needed later are
 * copied out first. Failures come back as codes, and several successful ends also move the host to
 * a new phase.
 */
#include "host/commands/install_commands.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "account/api_errors.hpp"
#include "analytics/client.hpp"
#include "analytics/requests.hpp"
#include "common/clock.hpp"
#include "host/backend/account_sync.hpp"
#include "host/core/host_codes.hpp"
#include "host/marker_files.hpp"

namespace ovrim::host {
namespace {

namespace json = common::json;

// The path of a file in the installation folder once it has passed the protected-path test.
common::Result<std::filesystem::path> protected_program(const ShellSeams& shell,
                                                        std::string_view file) {
  // An error of the folder lookup is passed on unchanged. The test gets the joined path, so it
  // judges the very file that is started later, and a refusal gives permissionDenied.
  auto folder = shell.installation_folder();
  if (!folder) return folder.error();
  std::filesystem::path path = *folder / file;
  if (!shell.verify_protected_path(path)) return common::make_error("permissionDenied");
  return path;
}

// An absent updateProgress, a null or an error of another type all count as no repair needed.
bool repair_required(const StateObject& object) {
  auto progress = object.find("updateProgress");
  if (progress == object.end() || !progress->second.is_object()) return false;
  const json::Value* error = progress->second.find("error");
  return error != nullptr && error->is_string() && error->as_string() == "updateRepairRequired";
}

// Phase and version must both match: a reply of ready for 0.4.9 does not let an offer of 0.5.0 go
// on to the install command.
bool ready_for(const pipe::Reply& reply, std::string_view version) {
  return reply.update_progress && reply.update_progress->phase == "ready" &&
         reply.update_progress->version == version;
}

}  // namespace

asio::awaitable<common::Status> setup_operation(const CommandContext& context, Host& host,
                                                std::uint64_t generation) {
  auto account = co_await fetch_account(host, generation);
  if (!account) co_return account;
  {
    std::lock_guard lock(host.state_mutex);
    // Runs after fetch_account, so it judges the access just read; other values end here, before a
    // program is looked up or started.
    if (state_text(host.state.object, "access") != "active") {
      co_return common::make_error("forbidden");
    }
  }
  // Compared again once the program has exited; a different value then means another operation
  // raised the generation meanwhile.
  const std::uint64_t taken = host.generation.load();
  auto path = protected_program(context.shell, kServiceFile);
  if (!path) co_return path.error();
  std::string argument;
  {
    std::lock_guard lock(host.state_mutex);
    argument =
        state_text(host.state.object, "setupState") == "unreachable" ? "--repair" : "--install";
  }
  // The program path and argument are copied into the task, but the shell is held by reference, so
  // the context must outlive the await.
  auto run = [&shell = context.shell, program = *path, argument] {
    return run_setup(shell, program, argument);
  };
  auto exit_code = co_await run_blocking(host, std::move(run));
  // An error of run_setup itself, such as cancelled or setupTimedOut, keeps its code; a program
  // that ran and exited with a value other than 0 becomes setupFailed.
  if (!exit_code) co_return exit_code.error();
  if (*exit_code != 0) co_return common::make_error("setupFailed", "exit code");
  // An interrupting operation arrived while setup ran: it decides what happens next.
  if (host.generation.load() != taken) co_return common::Status{};
  std::lock_guard lock(host.state_mutex);
  // The live wish and the stored preference change together. If saving fails, the error is
  // returned but both stay set in memory.
  host.state.desired_connected = true;
  host.state.preferences.desired_connected = true;
  co_return save_preferences(host.backend().folder(), host.state.preferences);
}

asio::awaitable<common::Status> uninstall_operation(const CommandContext& context, Host& host) {
  auto path = protected_program(context.shell, kUninstallerFile);
  if (!path) co_return path.error();
  auto start = [&shell = context.shell, program = *path] {
    return start_uninstaller(shell, program);
  };
  // Success means the uninstaller was started, not that it finished. A refused prompt returns
  // before the phase changes.
  auto started = co_await run_blocking(host, std::move(start));
  if (!started) co_return started;
  set_phase(host, HostPhase::kUninstalled);
  co_return common::Status{};
}

asio::awaitable<common::Status> update_operation(const CommandContext& context, Host& host) {
  std::string download;
  bool browser_only = false;
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    // Built under the lock because the language is read from the state; it is used later on both
    // paths that open the page.
    download = download_page_url(language_name(state.preferences.language));
    browser_only = repair_required(state.object) || !state_flag(state.object, "helperInstalled");
    if (!browser_only) {
      // Cleared before the check, so both are gone even when nothing newer is found.
      state.preferences.auto_update_attempted_version.reset();
      state.preferences.update_result_seen.reset();
      // Kept in memory even when it cannot be saved.
      (void)save_preferences(host.backend().folder(), state.preferences);
    }
  }
  if (browser_only) co_return open_trusted_link(context.shell, download);
  auto checked = co_await check_for_update(host, context.feed);
  if (!checked) co_return checked;
  std::optional<pipe::SignedUpdate> offer;
  {
    std::lock_guard lock(host.state_mutex);
    // One copy is verified, sent and staged, so a change of the state during the awaits cannot mix
    // two offers.
    offer = host.state.maintenance.kept_offer;
  }
  // A check that succeeded without keeping an offer found nothing newer, which is a success.
  if (!offer) co_return common::Status{};
  auto manifest =
      context.feed.verifier->verify_update_offer(*offer, common::unix_now(host.clock()));
  if (!manifest) co_return manifest.error();
  const common::Uuid operation = capture_update_started(host.analytics(), manifest->version);
  ServiceLink& service = *host.hooks().service;
  // Commands are named before the await: a temporary inside a co_await expression is not
  // safe with every compiler.
  const pipe::Command prepare{pipe::PrepareUpdate{*offer}};
  auto prepared = co_await service.send(prepare);
  if (!prepared) {
    failure_category(host.analytics(), operation, prepared.code());
    // Only an unavailable service leads to the download page, and the result is then that of
    // opening it.
    if (prepared.code() == kServiceUnavailable)
      co_return open_trusted_link(context.shell, download);
    co_return prepared.error();
  }
  if (prepared->error) {
    const std::string word(account::map_api_error(*prepared->error));
    failure_category(host.analytics(), operation, word);
    co_return common::make_error(word);
  }
  // Written only after the service accepted the offer, so a refused one leaves no new staged file.
  save_staged_update(host.backend().folder(), *offer);
  capture_if_enabled(host.analytics(), analytics::OperationAccepted{operation});
  if (!ready_for(*prepared, manifest->version)) {
    // The service goes on preparing; the maintenance round installs once it is ready.
    set_phase(host, HostPhase::kUpdating);
    co_return common::Status{};
  }
  {
    std::lock_guard lock(host.state_mutex);
    HostState& state = host.state;
    // Saved before the install command goes out; if it cannot be saved, the installation is not
    // asked for.
    state.preferences.resume_after_update = state.desired_connected;
    state.preferences.update_result_seen.reset();
    auto saved = save_preferences(host.backend().folder(), state.preferences);
    if (!saved) co_return saved;
  }
  AnalyticsSink* sink = host.analytics().sink();
  co_await analytics::sync_queue(sink != nullptr ? sink->client() : nullptr);
  const pipe::Command install{pipe::InstallUpdate{}};
  auto installed = co_await service.send(install);
  if (!installed) {
    // After prepare has succeeded, an unavailable service is taken as the installation having
    // begun. Other failures all become updateFailed.
    if (installed.code() != kServiceUnavailable) co_return common::make_error("updateFailed");
    // The pipe broke as the service began the installation.
    set_phase(host, HostPhase::kUpdating);
    co_return common::Status{};
  }
  if (installed->error) co_return common::make_error("updateFailed");
  std::lock_guard lock(host.state_mutex);
  // The old error goes and the phase changes under one lock, so no reader holding it sees one
  // without the other.
  set_state_null(host.state.object, "error");
  host.state.phase = HostPhase::kRestarting;
  co_return common::Status{};
}

}  // namespace ovrim::host
