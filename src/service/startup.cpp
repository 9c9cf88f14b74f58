/*
 * Runs the service's startup as a fixed sequence in which a failed installation check, data folder
 * lookup or folder creation stops everything after it. The sequence knows its surroundings only
 * through `StartupSteps`, and the system version forwards to the platform and service functions.
 * The cleanup steps at the end cannot fail the start.
 */
#include "service/startup.hpp"

#include "connection/uplinks/outer_route.hpp"
#include "platform/dns_cache.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "platform/running_executable.hpp"
#include "service/service_events.hpp"

namespace ovrim::service {

namespace {

class SystemStartupSteps final : public StartupSteps {
 public:
  common::Status validate_install() override { return validate_service_install(); }
  common::Result<std::filesystem::path> data_dir() override { return platform::service_data_dir(); }
  common::Status create_protected_directory(const std::filesystem::path& folder) override {
    return platform::create_protected_directory(folder);
  }
  void start_journal() override { start_service_journal(); }
  bool is_protected(const std::filesystem::path& path) override {
    return platform::verify_protected_path(path).ok();
  }
  void clear_stale_outer_route(const std::filesystem::path& routing_folder) override {
    connection::clear_stale_outer_route(platform::net::system_net_tables(), routing_folder,
                                        platform::verify_protected_path);
  }
  void flush_dns_cache() override { platform::flush_dns_cache(); }
};

// Compares exact native text element by element, so letter case counts. The final test refuses a
// mere prefix: for "a/b" and "a/b/c" the loop ends with one element of `b` left over.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i->native() != j->native()) return false;
  }
  return i == a.end() && j == b.end();
}

}  // namespace

std::shared_ptr<StartupSteps> make_system_startup_steps() {
  return std::make_shared<SystemStartupSteps>();
}

// Gives the code word of the first step that failed, or nothing when startup may go on.
std::optional<std::string> run_startup_steps(StartupSteps& steps) {
  if (auto installed = steps.validate_install(); !installed) return installed.code();
  auto data = steps.data_dir();
  if (!data) return data.code();
  if (auto created = steps.create_protected_directory(*data); !created) return created.code();
  steps.start_journal();
  // Asked again now that the folder has been created; the routing path is built on this second
  // answer.
  data = steps.data_dir();
  if (!data) return data.code();
  const auto routing = *data / "routing";
  // What earlier versions kept in the routing folder goes; a folder that is not protected is
  // left alone, and a failed delete changes nothing.
  if (steps.is_protected(routing)) {
    // The `error_code` overload does not throw, so a missing or locked file cannot end the
    // startup.
    std::error_code ignored;
    std::filesystem::remove(routing / "exceptions.json", ignored);
    std::filesystem::remove(routing / "domains.db", ignored);
  }
  // Runs even when the routing folder failed the check above; the system version passes on the
  // path check for the callee to use.
  steps.clear_stale_outer_route(routing);
  steps.flush_dns_cache();
  return std::nullopt;
}

common::Status validate_service_install() {
  auto installed = platform::install_dir();
  if (!installed) return std::move(installed).error();
  const auto& folder = *installed;
  const auto program = folder / kServiceProgramFile;
  if (!platform::verify_protected_path(folder) || !platform::verify_protected_path(program)) {
    return common::make_error("permissionDenied", "installation not protected");
  }
  const auto running = platform::running_executable_path();
  // A protected installation is not enough: the running process must itself be that program, so a
  // copy started from another folder is refused.
  if (!running || !same_components(*running, program)) {
    return common::make_error("permissionDenied", "not the installed service program");
  }
  return {};
}

}  // namespace ovrim::service
