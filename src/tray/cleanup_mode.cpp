#include "tray/cleanup_mode.hpp"

#include <system_error>

#include "cli/cli_installer.hpp"
#include "cli/skill_command.hpp"
#include "cli/skill_store.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::tray {

namespace {

common::Result<std::string> as_text(common::Result<std::filesystem::path> path) {
  if (!path) return std::move(path).error();
  return platform::path_text(*path);
}

}  // namespace

CleanupSteps system_cleanup_steps(std::function<int()> cleanup) {
  CleanupSteps steps;
  steps.cleanup_for_uninstall = std::move(cleanup);
  steps.profile_folder = [] { return as_text(platform::profile_folder()); };
  steps.find_cli_executable = [] { return as_text(cli::find_cli_executable()); };
  // Each removal leaves alone what is not an intact installation of ours; results are not looked
  // at, because the uninstall goes on whatever they are.
  steps.remove_skill = [](std::string_view target, const std::string& profile,
                          const std::string& executable) {
    (void)cli::install_skill(platform::path_from_text(profile), cli::codex_home_variable(),
                             "remove", target, platform::path_from_text(executable));
  };
  steps.remove_cli = [](const std::string& executable) {
    cli::CliInstallSetup setup;
    setup.profile_folder = [] { return platform::profile_folder(); };
    setup.executable = [executable]() -> common::Result<std::filesystem::path> {
      return platform::path_from_text(executable);
    };
    setup.codex_home = [] { return cli::codex_home_variable(); };
    (void)cli::install_cli(setup, "remove");
  };
  steps.delete_agent_record = [](const std::string& profile) {
    // The command-line client's state file, which records whether it was put on the PATH. Taking
    // the client off the PATH wrote it again, into the data folder the clean-up had removed, so
    // that folder goes again too when nothing else is in it.
    const std::filesystem::path record = platform::path_from_text(profile) / cli::kCliStateFile;
    (void)platform::remove_file(record);
    std::error_code ignored;
    std::filesystem::remove(record.parent_path(), ignored);  // only an empty folder goes
  };
  return steps;
}

}  // namespace ovrim::tray
