/*
 * Interprets launch arguments, for this process and for a second instance that hands its own over,
 * and runs the uninstall clean-up. Deep links take priority over showing a window. When the
 * surfaces are not ready, the wish to show one is left in AppFlags, where a background setup_app
 * picks it up.
 */
#include "tray/startup.hpp"

#include "common/json.hpp"

namespace ovrim::tray {

bool is_cleanup_invocation(std::span<const std::string> args) {
  return args.size() == 2 && args[1] == kCleanupSwitch;
}

std::string_view frame_kind(std::uint32_t major, std::uint32_t build) {
  // Build 19045 gives "gutter"; 22000 itself already gives "os".
  return major == 10 && build < 22000 ? "gutter" : "os";
}

std::string frame_script(std::string_view kind) {
  std::string out = "window.__OVRIM_FRAME__=";
  common::json::append_string(out, kind);
  out += ';';
  return out;
}

std::vector<std::string> deep_links(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (links.size() == kMaxDeepLinks) break;
    // The length must exceed 20, so a bare or very short link is passed over even when its prefix
    // matches.
    if (arg.size() > 20 &&
        std::string_view(arg).substr(0, kDeepLinkPrefix.size()) == kDeepLinkPrefix)
      links.push_back(arg);
  }
  return links;
}

int run_cleanup(const CleanupSteps& steps) {
  const int result = steps.cleanup_for_uninstall();
  // A failed clean-up ends here with its own code, before any skill, CLI or record is removed.
  if (result != 0) return result;
  const auto profile = steps.profile_folder();
  if (!profile) return 0;
  const auto cli = steps.find_cli_executable();
  if (!cli) return 0;
  // Both skill removals take the CLI's path, so they run before the CLI itself is removed.
  steps.remove_skill("codex", *profile, *cli);
  steps.remove_skill("claude", *profile, *cli);
  steps.remove_cli(*cli);
  steps.delete_agent_record(*profile);
  return 0;
}

bool handle_deep_links(const LaunchActions& actions, std::span<const std::string> args) {
  auto links = deep_links(args);
  for (auto& link : links) actions.start_deep_link(std::move(link));
  // Moving the strings out leaves the vector's size alone, so this still tells whether there were
  // links.
  return !links.empty();
}

void show_or_defer(const LaunchActions& actions, AppFlags& flags) {
  if (actions.surfaces_ready()) {
    actions.show_main_surface();
  } else {
    flags.pending_show.store(true);
  }
}

void on_second_instance(const LaunchActions& actions, AppFlags& flags,
                        std::span<const std::string> args) {
  const std::vector<std::string> copy(args.begin(), args.end());
  // A link settles the launch even beside the background switch, and no separate show follows.
  if (handle_deep_links(actions, copy)) return;
  for (const auto& arg : args)
    if (arg == kBackgroundSwitch) return;
  show_or_defer(actions, flags);
}

}  // namespace ovrim::tray
