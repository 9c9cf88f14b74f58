#pragma once
// Everything the setup verbs use of the machine, with this machine's implementations as the
// defaults. Tests replace single members (an installation check that accepts a helper program,
// a clock and a sleep that only advance it, small limits).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/service_manager.hpp"
#include "service/cli/console.hpp"
#include "service/cli/setup_journal.hpp"

namespace ovrim::service {

inline constexpr std::string_view kUpdaterServiceName = "OvrimVPNUpdater";

// The rights the verbs ask for on the manager and on the services.
inline constexpr std::uint32_t kManagerRights =
    platform::kManagerConnect | platform::kManagerCreateService;
inline constexpr std::uint32_t kServiceRights =
    platform::kServiceDelete | platform::kServiceQueryStatus | platform::kServiceChangeConfig |
    platform::kServiceStart | platform::kServiceStop;

// The bounded waits of the verbs.
struct SetupLimits {
  std::chrono::milliseconds poll_interval{250};
  unsigned start_polls = 80;         // the service's start: 20 s
  unsigned main_stop_polls = 60;     // the service's stop: 15 s
  unsigned updater_stop_polls = 20;  // the updater service's stop: 5 s
  std::chrono::milliseconds cleanup_wait{30000};
  std::chrono::milliseconds cleanup_terminate_wait{5000};
  std::chrono::milliseconds app_deadline{30000};
};

// Removes session protection (the filtering-platform sublayer and filters the service arms)
// when it is installed; protection that is not installed counts as removed. Any failure is one
// failure to the caller, which then reports "cleanupFailed".
class ProtectionRemoval {
 public:
  virtual ~ProtectionRemoval() = default;
  virtual common::Status remove_session_protection() = 0;
};

struct SetupContext {
  Console console;
  // The running executable, when it is the service program of the protected installation.
  std::function<common::Result<std::filesystem::path>()> validate_install;
  std::function<common::Result<std::filesystem::path>()> install_dir;
  std::function<common::Result<std::filesystem::path>()> data_dir;
  std::function<common::Status(const std::filesystem::path&)> create_protected_directory;
  std::function<common::Status(const std::filesystem::path&)> verify_protected_path;
  // The attributes of the path itself ("notFound" when nothing is there).
  std::function<common::Result<platform::PathAttributes>(const std::filesystem::path&)>
      read_path_attributes;
  std::shared_ptr<SetupJournal> journal;
  std::function<platform::SysResult<std::unique_ptr<platform::ServiceManager>>(std::uint32_t)>
      open_service_manager;
  std::shared_ptr<ProtectionRemoval> protection;
  // Removes a WireGuard NT outer route an earlier run recorded in the routing folder.
  std::function<void(const std::filesystem::path& routing_folder)> clear_stale_outer_route;
  std::function<platform::Win32Error(const std::filesystem::path&)> remove_folder_tree;
  std::function<void(std::chrono::milliseconds)> sleep;
  const common::Clock* clock = &common::SystemClock::instance();
  SetupLimits limits;
};

// This machine, this process's console and journal.
SetupContext system_setup_context();

// A failed uninstall step: the step and its detail on the console, "uninstallFailed" naming the
// step.
inline common::Error uninstall_failed(const SetupContext& context, std::string_view step,
                                      std::string_view detail) {
  context.console.error_line(std::string(step) + ": " + std::string(detail));
  return common::make_error("uninstallFailed", step);
}

}  // namespace ovrim::service
