/*
 * Turns the command line into one action and its exit code: 0 for success, 1 after the failure's
 * code word on the error output. Without arguments the program runs as the service. Otherwise
 * tormane_main makes the system's verbs and run_verbs passes the arguments through dispatch to the
 * verb table, with started and finished records around the operations that are journaled.
 * SystemVerbs keeps one setup context for its lifetime, which the install, uninstall and desktop
 * app functions share.
 */
#include "service/cli/tormane_entry.hpp"

#include <array>
#include <functional>
#include <utility>

#include "common/error_codes.hpp"
#include "platform/command_line.hpp"
#include "service/cli/desktop_app.hpp"
#include "service/cli/prepare_uninstall.hpp"
#include "service/cli/service_registration.hpp"
#include "service/cli/setup_context.hpp"
#include "service/cli/uninstall_service.hpp"
#include "service/service_host.hpp"
#include "service/update_work.hpp"
#include "updater/update_repair.hpp"
#include "updater/updater_service.hpp"

namespace ovrim::service {

namespace {

using connection::journal::ServiceEventKind;

constexpr std::string_view kInvalidRequest = "invalid_request";

// run_verbs tests only the first argument, so --install with an extra argument is journaled as
// started and finished although dispatch rejects it.
bool opens_setup_operation(const std::string& first) {
  return first == "--install" || first == "--repair" || first == "--apply-update";
}

common::Status run_single_verb(const std::string& verb, TormaneVerbs& verbs,
                               const Console& console) {
  using Action = std::function<common::Status()>;
  // The size has to grow with each added verb: one entry too many does not compile. The lambdas
  // hold references, which is enough because the chosen one runs before this function returns.
  const std::array<std::pair<std::string_view, Action>, 10> table{{
      {"--install", [&] { return verbs.install(); }},
      {"--repair", [&] { return verbs.repair(); }},
      {"--uninstall", [&] { return verbs.uninstall(); }},
      {"--prepare-uninstall", [&] { return verbs.prepare_uninstall(); }},
      {"--stop-app", [&] { return verbs.stop_app(); }},
      {"--find-app",
       [&]() -> common::Status {
         auto running = verbs.find_app();
         if (!running) return std::move(running).error();
         // Not running is made a failure, so exit code 0 means the app was found.
         if (!*running) return common::make_error("notRunning", "no desktop app process");
         return {};
       }},
      {"--begin-update-repair", [&] { return verbs.begin_update_repair(); }},
      {"--finish-update-repair", [&] { return verbs.finish_update_repair(); }},
      {"--apply-update", [&] { return verbs.apply_update(); }},
      {"--version",
       [&]() -> common::Status {
         console.out(std::string(kProgramVersion) + "\n");
         return {};
       }},
  }};
  for (const auto& [name, action] : table) {
    if (name == verb) return action();
  }
  return common::make_error(kInvalidRequest, "unknown verb");
}

common::Status dispatch(const std::vector<std::string>& arguments, TormaneVerbs& verbs,
                        const Console& console) {
  if (arguments.size() == 1) return run_single_verb(arguments[0], verbs, console);
  // Lets a caller ask whether this is a given version: a match succeeds silently, a mismatch ends
  // in the same invalid_request as malformed arguments.
  if (arguments.size() == 2 && arguments[0] == "--expect-version" &&
      arguments[1] == kProgramVersion) {
    return {};
  }
  return common::make_error(kInvalidRequest, "unexpected arguments");
}

// The worker's machine, with the desktop app stopped and found as the setup verbs do.
updater::WorkerDeps worker_deps(SetupContext& context) {
  updater::WorkerDeps deps;
  // The lambdas keep a reference to the context, so it has to outlive the returned deps.
  deps.stop_desktop_app = [&context] { return stop_desktop_app(context); };
  deps.find_desktop_app = [&context] { return find_desktop_app(context); };
  return deps;
}

class SystemVerbs final : public TormaneVerbs {
 public:
  SystemVerbs() : context_(system_setup_context()) {}
  common::Status install() override { return install_service(context_); }
  common::Status repair() override { return repair_service(context_); }
  common::Status uninstall() override { return uninstall_service(context_); }
  // Qualified because the member of the same name hides the free function inside the class.
  common::Status prepare_uninstall() override { return service::prepare_uninstall(context_); }
  common::Status stop_app() override { return stop_desktop_app(context_); }
  common::Result<bool> find_app() override { return find_desktop_app(context_); }
  common::Status begin_update_repair() override {
    return updater::begin_update_repair(service_offer_verifier(), service_repair_deps());
  }
  common::Status finish_update_repair() override {
    return updater::finish_update_repair(service_offer_verifier(), service_repair_deps());
  }
  common::Status apply_update() override {
    return updater::run_updater_service(service_offer_verifier(), worker_deps(context_));
  }

 private:
  SetupContext context_;
};

}  // namespace

std::unique_ptr<TormaneVerbs> system_verbs() { return std::make_unique<SystemVerbs>(); }

int run_verbs(const std::vector<std::string>& arguments, TormaneVerbs& verbs, SetupJournal& journal,
              const Console& console) {
  const bool setup = !arguments.empty() && opens_setup_operation(arguments[0]);
  if (setup) {
    // Comes before the dispatch so that the start is recorded ahead of whatever the verb submits.
    journal.open();
    journal.submit(setup_event(ServiceEventKind::operationStarted));
  }
  const auto result = dispatch(arguments, verbs, console);
  if (setup) {
    auto finished = setup_event(ServiceEventKind::operationFinished);
    // The journal gets the canonical form of the code, the error output below the code as the verb
    // gave it.
    if (!result) finished.code = std::string(common::canonical_error_code(result.code()));
    journal.submit(std::move(finished));
  }
  // Returns at once when nothing opened the journal; a verb's own steps may have opened it.
  journal.flush();
  if (result) return 0;
  console.err(result.code() + "\n");
  return 1;
}

int tormane_main(int argc, char** argv) {
  const auto arguments = platform::program_arguments(argc, argv);
  if (!arguments) {
    process_console().err(arguments.code() + "\n");
    return 1;
  }
  // The registered command line has no arguments, so a start by the service manager comes through
  // here.
  if (arguments->empty()) return run_as_service();
  auto verbs = system_verbs();
  return run_verbs(*arguments, *verbs, *process_setup_journal(), process_console());
}

}  // namespace ovrim::service
