/*
 * Turns a target and an operation into calls on the command-line installer and answers with the
 * integration view as compact JSON. The registered handler checks the request where it arrives and
 * leaves the rest to a run_blocking task, which either just builds the view or makes the change
 * first and builds the view after it. The start-up refresh goes another way: a detached thread
 * looks at the state file and may run the same install as the tab, with its failures dropped. No
 * state is kept here between calls, and closures that outlive their caller hold their own copy of
 * the deps.
 */
#include "features/agent_integration.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/cli_installer.hpp"
#include "cli/skill_command.hpp"
#include "cli/skill_store.hpp"
#include "diagnostics/json_forms.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::features {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// The profile folder; every failure of the lookup reads as "home_unavailable".
common::Result<fs::path> home(const AgentIntegrationDeps& deps) {
  auto profile = deps.profile_folder();
  if (!profile) return common::make_error(std::string(kHomeUnavailable));
  return profile;
}

// The profile lookup captures a copy of the deps, so the setup does not depend on the caller's
// reference staying alive. It goes through home(), so the installer sees the same error word as
// the callers here.
cli::CliInstallSetup install_setup(const AgentIntegrationDeps& deps) {
  return cli::CliInstallSetup{[deps] { return home(deps); }, deps.executable, deps.codex_home};
}

}  // namespace

// Hands the lookups over uncalled; nothing is resolved until a request or the refresh calls them.
AgentIntegrationDeps program_agent_integration() {
  return AgentIntegrationDeps{platform::profile_folder, cli::find_cli_executable,
                              cli::codex_home_variable};
}

// An exact, case-sensitive match. {"cli", "status"} gives false, which is why the command handler
// tests for "status" on its own.
bool is_integration_change(std::string_view target, std::string_view operation) {
  return (target == "cli" || target == "codex" || target == "claude") &&
         (operation == "install" || operation == "remove");
}

common::Result<json::Value> integration_status(const AgentIntegrationDeps& deps) {
  if (auto profile = home(deps); !profile) return profile.error();
  return cli::integration_view(install_setup(deps));
}

common::Result<json::Value> change_integration(const AgentIntegrationDeps& deps,
                                               std::string_view target,
                                               std::string_view operation) {
  // Repeats the handler's check because this function can also be called directly. The else branch
  // below relies on it: past this line a target that is not "cli" can only be "codex" or "claude".
  if (!is_integration_change(target, operation)) return common::make_error("invalid_arguments");
  // The profile and the executable are both resolved before either installer runs, so a failed
  // lookup returns with nothing changed.
  const auto profile = home(deps);
  if (!profile) return profile.error();
  const auto executable = deps.executable();
  if (!executable) return executable.error();
  if (target == "cli") {
    if (auto changed = cli::install_cli(install_setup(deps), operation); !changed)
      return changed.error();
  } else if (auto changed =
                 cli::install_skill(profile, deps.codex_home(), operation, target, executable);
             !changed) {
    return changed.error();
  }
  // Reached only after a successful change; a failed one has already answered with its error
  // instead of a view.
  return cli::integration_view(install_setup(deps));
}

bool cli_refresh_wanted(const fs::path& profile) {
  const fs::path file = cli::join_relative(profile, cli::kCliStateFile);
  auto read = platform::read_file_nofollow(file, kMaxCliStateBytes);
  // Only a missing file counts as a yes. Any other read failure gives false, so a state file that
  // exists but cannot be read does not trigger an install.
  if (!read) return read.code() == platform::kNotFound;
  // A size equal to the limit is refused too: 65535 bytes is accepted, 65536 is not.
  if (!read->attributes.is_regular_file() || read->attributes.size >= kMaxCliStateBytes)
    return false;
  const auto state = json::parse(read->bytes);
  if (!state || !state->is_object()) return false;
  // Only a real boolean true counts. An empty object, {"enabled": 1} and {"enabled": "true"} all
  // give false, unlike an absent file, which gives true.
  const json::Value* enabled = state->find("enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

void refresh_cli_at_startup(const AgentIntegrationDeps& deps) {
  const auto profile = deps.profile_folder();
  const auto executable = deps.executable();
  if (!profile || !executable) return;
  std::error_code ec;
  // symlink_status does not follow links, so a link at the executable's path stops the refresh, as
  // does a missing file. The error_code overload reports a failed lookup without throwing.
  if (fs::symlink_status(*executable, ec).type() != fs::file_type::regular) return;
  // Must come before the install; otherwise a user who turned the integration off would get it
  // back at each start.
  if (!cli_refresh_wanted(*profile)) return;
  (void)cli::install_cli(install_setup(deps), "install");
}

void start_cli_refresh(AgentIntegrationDeps deps) {
  // The thread is detached and may outlive the caller, so it owns the deps it works on.
  std::thread([deps = std::move(deps)] { refresh_cli_at_startup(deps); }).detach();
}

void register_agent_integration(tray::DispatcherDeps& dispatcher, AgentIntegrationDeps deps,
                                std::function<void(std::function<void()>)> run_blocking) {
  dispatcher.features["agent_integration"] =
      [deps = std::move(deps), run_blocking = std::move(run_blocking)](
          const shell::Caller&, const json::Value& args, shell::InvokeReply reply) {
        // Both lookups are used without a null check, so the arguments must already hold target
        // and operation as strings. They are copied because the task below may run after args is
        // gone.
        std::string target(args.find("target")->as_string());
        std::string operation(args.find("operation")->as_string());
        // A status request passes with whatever target it carries, since the view does not depend
        // on one.
        if (operation != "status" && !is_integration_change(target, operation)) {
          reply(common::make_error("invalid_arguments"));
          return;
        }
        run_blocking([deps, target = std::move(target), operation = std::move(operation),
                      reply = std::move(reply)] {
          common::Result<json::Value> answer = common::make_error("unavailable");
          try {
            answer = operation == "status" ? integration_status(deps)
                                           : change_integration(deps, target, operation);
          } catch (const std::exception&) {
            // A task that ends without a result answers "unavailable".
          }
          // The reply is sent outside the try block, so the result and the "unavailable" fallback
          // share one place that answers.
          if (!answer) {
            reply(answer.error());
          } else {
            reply(diagnostics::compact_json(*answer));
          }
        });
      };
}

}  // namespace ovrim::features
