#pragma once
// The tray app's start-up decisions: the uninstall clean-up mode, the frame kind the pages draw,
// the deep links among a launch's arguments, and what a later launch asks of the running one.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tray/quit.hpp"

namespace ovrim::tray {

inline constexpr std::string_view kAppIdentifier = "com.ovrimvpn.desktop";
inline constexpr std::string_view kDeepLinkPrefix = "com.ovrimvpn.desktop:";
inline constexpr std::string_view kCleanupSwitch = "--cleanup-for-uninstall";
inline constexpr std::string_view kBackgroundSwitch = "--background";
// At most this many deep links of one launch start a task; the rest are ignored.
inline constexpr std::size_t kMaxDeepLinks = 8;

// True for exactly the program path and the clean-up switch.
bool is_cleanup_invocation(std::span<const std::string> args);

// "gutter" on Windows 10 (major 10, build below 22000), else "os".
std::string_view frame_kind(std::uint32_t major, std::uint32_t build);
// The script every page runs first: window.__OVRIM_FRAME__="<kind>";
std::string frame_script(std::string_view kind);

// The arguments (program path included) that are deep links, in order, at most kMaxDeepLinks.
std::vector<std::string> deep_links(std::span<const std::string> args);

// What the clean-up mode needs; every step but the first is best effort.
struct CleanupSteps {
  std::function<int()> cleanup_for_uninstall;
  std::function<common::Result<std::string>()> profile_folder;
  std::function<common::Result<std::string>()> find_cli_executable;
  std::function<void(std::string_view target, const std::string& profile, const std::string& cli)>
      remove_skill;
  std::function<void(const std::string& cli)> remove_cli;
  std::function<void(const std::string& profile)> delete_agent_record;
};
// The clean-up mode's exit code: the clean-up's own when not 0 (nothing else is tried), else 0.
int run_cleanup(const CleanupSteps& steps);

// What a later launch, or the app's own arguments, set in motion.
struct LaunchActions {
  // Starts one deep-link task for a link.
  std::function<void(std::string link)> start_deep_link;
  // True once the windows' and the tray's records exist.
  std::function<bool()> surfaces_ready;
  std::function<void()> show_main_surface;
};

// Starts a task per deep link; true when there was at least one.
bool handle_deep_links(const LaunchActions& actions, std::span<const std::string> args);

// The running instance heard another launch: deep links, else nothing for "--background", else the
// main surface now or as soon as it exists.
void on_second_instance(const LaunchActions& actions, AppFlags& flags,
                        std::span<const std::string> args);

// The end of a deep-link task: show the main surface, or leave that to the setup hook.
void show_or_defer(const LaunchActions& actions, AppFlags& flags);

}  // namespace ovrim::tray
