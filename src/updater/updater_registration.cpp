/*
 * Recognises, opens and changes the registration of the updater service through a service manager
 * that the caller can replace. open_updater_registration returns a handle after matching the
 * registered command line, account and start type with the worker in the update folder; the
 * functions that disable, start or configure the service work on a handle passed in. Disabling
 * needs a stopped service and looks at the state again afterwards. System errors are turned into
 * short codes, and some are logged with their number.
 */
#include "updater/updater_registration.hpp"

#include <cstdio>

#include "platform/app_processes.hpp"
#include "platform/product_folders.hpp"
#include "platform/service_control.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/updater_internal.hpp"

namespace ovrim::updater {

namespace {

// A configuration carries its start type as a plain number, so the enum values are converted once
// for the comparisons below.
constexpr std::uint32_t kStartAuto = static_cast<std::uint32_t>(platform::ServiceStartType::kAuto);
constexpr std::uint32_t kStartDisabled =
    static_cast<std::uint32_t>(platform::ServiceStartType::kDisabled);

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made of blanks alone must end here, since substr with a start of npos would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string_view unquote(std::string_view text) {
  // A lone quote is both first and last character. The length check leaves it alone instead of
  // computing a length below zero.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The blank that ends the program part: the first one outside double quotes, so that a quoted
// path holding a blank stays whole.
std::size_t program_end(std::string_view line) {
  // In `"a b" --x` the blank at index 2 lies between quotes and is passed over, so the result is
  // 5.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ' ' && !quoted) return i;
  }
  return std::string_view::npos;
}

bool is_system_account(std::string_view account) {
  return platform::equals_ignoring_ascii_case(account, "LocalSystem") ||
         platform::equals_ignoring_ascii_case(account, "NT AUTHORITY\\SYSTEM");
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::equals_ignoring_ascii_case(a, b);
}

bool is_service_state(std::uint32_t state) {
  // Relies on the states being consecutive numbers, which Windows defines as 1 for stopped to 7
  // for paused.
  return state >= platform::kStateStopped && state <= platform::kStatePaused;
}

}  // namespace

platform::ServiceFailureActions updater_failure_actions() {
  platform::ServiceFailureActions actions;
  // The period is in seconds, the delays are in milliseconds. Windows repeats the last action for
  // further failures, so without the closing entry that does nothing the worker would be restarted
  // every 60 s.
  actions.reset_period_s = 86400;
  actions.actions = {{true, 5000}, {true, 15000}, {true, 60000}, {false, 0}};
  // Without this, Windows acts just when the process dies without reporting a stop. With it, a
  // stop reported with an error code counts as a failure too.
  actions.on_error_stop = true;
  return actions;
}

ServiceManagerOpener system_service_manager() { return platform::open_service_manager; }

std::string updater_command_line(const std::filesystem::path& worker) {
  // The quotes keep a path with blanks in one piece, both for Windows and for program_end, which
  // takes this line apart again.
  return std::string("\"")
      .append(platform::path_text(worker))
      .append("\" ")
      .append(kApplyUpdateVerb);
}

bool is_own_updater_registration(const platform::ServiceConfig& config,
                                 const std::filesystem::path& worker) {
  if (config.service_type != platform::kServiceWin32OwnProcess) return false;
  const std::string_view line = trim(config.command_line);
  const auto split = program_end(line);
  // No blank outside quotes means that the program has no argument, so it cannot be the updater.
  if (split == std::string_view::npos) return false;
  if (!same_text_ignoring_case(unquote(line.substr(0, split)), platform::path_text(worker))) {
    return false;
  }
  // The remainder is compared as a whole and with case: a second blank before the verb or a
  // further argument after it makes the registration foreign.
  if (unquote(line.substr(split + 1)) != kApplyUpdateVerb) return false;
  if (!is_system_account(config.account)) return false;
  // Disabled has to be accepted because disable_updater_service leaves the service that way, and a
  // repeated repair must still recognise it.
  return config.start_type == kStartAuto || config.start_type == kStartDisabled;
}

common::Result<bool> query_updater_registration(const ServiceManagerOpener& open) {
  auto manager = open(platform::kManagerConnect);
  if (!manager) {
    log_win32_error("connect to service manager", manager.error());
    return common::make_error("serviceUnavailable", "service manager");
  }
  auto service = (*manager)->open_service(kUpdaterServiceName, platform::kServiceQueryStatus);
  if (service.ok()) return true;
  // A service that does not exist is a valid answer, not a failure, so it is neither logged nor
  // reported as an error.
  if (service.error() == platform::kErrorServiceDoesNotExist) return false;
  log_win32_error("query updater registration", service.error());
  return common::make_error("serviceUnavailable", "open service");
}

common::Result<std::unique_ptr<platform::ServiceHandle>> open_updater_registration(
    const ServiceManagerOpener& open) {
  // Asking for the right to create services makes an account without administrator rights fail
  // here, before the service itself is opened.
  auto manager = open(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager) return common::make_error("approvalRequired", "service manager");
  auto service = (*manager)->open_service(kUpdaterServiceName,
                                          kUpdaterServiceRights | platform::kServiceQueryConfig);
  if (!service) {
    if (service.error() == platform::kErrorServiceDoesNotExist) {
      return std::unique_ptr<platform::ServiceHandle>();
    }
    return common::make_error(kBusy, "open updater service");
  }
  // Read through the same handle that is returned, so the check and later changes concern the same
  // service.
  const auto config = (*service)->query_config();
  if (!config) {
    log_win32_error("read updater configuration", config.error());
    return common::make_error("serviceUnavailable", "updater configuration");
  }
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  if (!is_own_updater_registration(*config, *folder / kWorkerFile)) {
    return common::make_error(kUpdateInvalid, "foreign updater registration");
  }
  return std::move(*service);
}

common::Status disable_updater_service(platform::ServiceHandle& service, UpdatePhase phase) {
  const auto status = service.query_status();
  if (!status) return common::make_error("serviceUnavailable", "updater status");
  if (!is_service_state(status->state)) {
    std::fprintf(stderr, "update: updater service state %u\n",
                 static_cast<unsigned>(status->state));
    return common::make_error("serviceUnavailable", "updater state");
  }
  if (status->state != platform::kStateStopped) return common::make_error(kBusy, "running");
  const auto config = service.query_config();
  if (!config) return common::make_error("serviceUnavailable", "updater configuration");
  if (config->start_type != kStartDisabled) {
    // An exit code of 0 during a rollback means that the worker ended by itself without an error,
    // so its registration is left enabled. In other phases the exit code plays no part.
    if (phase == UpdatePhase::kRollingBack && status->win32_exit_code == 0) {
      return common::make_error(kBusy, "worker ended cleanly");
    }
    // Command line and display name are passed on as they were read, so the start type is what
    // changes.
    const platform::ServiceRegistration disabled{config->command_line, config->display_name,
                                                 platform::ServiceStartType::kDisabled};
    if (service.change_config(disabled) != platform::kErrorSuccess) {
      return common::make_error("serviceUnavailable", "disable");
    }
  }
  // The service could have been started between the first query and the change, and disabling does
  // not stop a running service. This second look also covers a service that was disabled already.
  const auto again = service.query_status();
  if (!again) return common::make_error("serviceUnavailable", "updater status");
  if (again->state != platform::kStateStopped) return common::make_error(kBusy, "started again");
  return {};
}

platform::Win32Error start_updater_service(platform::ServiceHandle& service) {
  return service.start();
}

common::Status set_updater_failure_actions(platform::ServiceHandle& service) {
  // Windows wants the right to start the service as well as to change it when an action is a
  // restart; kUpdaterServiceRights holds both.
  if (service.set_failure_actions(updater_failure_actions()) != platform::kErrorSuccess) {
    return common::make_error(kUpdateFailed, "failure actions");
  }
  return {};
}

}  // namespace ovrim::updater
