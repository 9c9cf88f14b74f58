#include "tray/cleanup_mode.hpp"

#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/running_executable.hpp"

namespace ovrim::tray {

namespace {

#ifdef _WIN32
constexpr std::string_view kCliFileName = "ovrim.exe";
#else
constexpr std::string_view kCliFileName = "ovrim";
#endif

common::Result<std::string> as_text(common::Result<std::filesystem::path> path) {
  if (!path) return std::move(path).error();
  return platform::path_text(*path);
}

}  // namespace

common::Result<std::filesystem::path> find_cli_executable() {
  auto running = platform::running_executable_path();
  if (!running || !running->has_parent_path()) {
    return common::make_error("cli_unavailable", "no program folder");
  }
  return running->parent_path() / kCliFileName;
}

CleanupSteps system_cleanup_steps(std::function<int()> cleanup) {
  CleanupSteps steps;
  steps.cleanup_for_uninstall = std::move(cleanup);
  steps.profile_folder = [] { return as_text(profile_folder()); };
  steps.find_cli_executable = [] { return as_text(find_cli_executable()); };
  // The coding-agent skills and the PATH entry are not installed by this build, so there is
  // nothing of theirs to take away.
  steps.remove_skill = [](std::string_view, const std::string&, const std::string&) {};
  steps.remove_cli = [](const std::string&) {};
  steps.delete_agent_record = [](const std::string& profile) {
    (void)platform::remove_file(platform::path_from_text(profile) / kAgentCliRecord);
  };
  return steps;
}

}  // namespace ovrim::tray
