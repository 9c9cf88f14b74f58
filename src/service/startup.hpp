#pragma once
// The start steps of the service before its runtime is built: the installation check, the
// protected service data folder, the journal, the leftovers of earlier versions and runs, and the
// DNS cache. Each step is one call, so a test (or a test host whose machine cannot give what the
// real steps check) can replace them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace ovrim::service {

class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // The running executable must be the service's file in the protected installation folder.
  virtual common::Status validate_install() = 0;
  // The service data folder; nothing is created.
  virtual common::Result<std::filesystem::path> data_dir() = 0;
  virtual common::Status create_protected_directory(const std::filesystem::path& folder) = 0;
  // Starts the service journal in the data folder's "logs" folder, unless it already runs.
  virtual void start_journal() = 0;
  virtual bool is_protected(const std::filesystem::path& path) = 0;
  // Removes a WireGuard NT outer route an earlier run recorded in the routing folder and left.
  virtual void clear_stale_outer_route(const std::filesystem::path& routing_folder) = 0;
  virtual void flush_dns_cache() = 0;
};

// The real steps of this machine.
std::shared_ptr<StartupSteps> make_system_startup_steps();

// Runs the start steps in order; the first step that fails ends them with its code word.
std::optional<std::string> run_startup_steps(StartupSteps& steps);

// The service program's file name in the installation folder.
#if defined(_WIN32)
inline constexpr std::string_view kServiceProgramFile = "tormane.exe";
#else
inline constexpr std::string_view kServiceProgramFile = "tormane";
#endif

// Succeeds only when the installation folder and the service program in it are protected and the
// running executable's path equals the program's path component by component, letter case
// included. "permissionDenied" otherwise, or the folder lookup's code word.
common::Status validate_service_install();

}  // namespace ovrim::service
