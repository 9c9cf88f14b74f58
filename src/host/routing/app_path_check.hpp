#pragma once
// Whether an application path may get a per-application routing exception, and the path stored
// for it: the path as it stands on disk, a folder or a ".exe" file, a versioned install taken back
// to its stable folder, never a system path and never this program's own installation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/app/app_path_probe.hpp"

namespace ovrim::host {

inline constexpr std::string_view kAppNotFound = "appNotFound";
inline constexpr std::string_view kOwnAppNotAllowed = "ownAppNotAllowed";

// What the check reads from the machine; the system's own facts unless a test gives others.
struct AppPathFacts {
  std::function<std::optional<platform::ResolvedPath>(std::string_view path)> resolve;
  std::function<std::optional<std::string>()> system_root;
  std::function<std::optional<std::string>()> own_executable;
};

AppPathFacts system_app_path_facts();

// The normalised path to store, or "unsupportedAppPath", "appNotFound", "systemAppNotAllowed" or
// "ownAppNotAllowed". Checks run in a fixed order and the first failure answers, so a path that
// does not exist is "appNotFound" even where it would also be a system path. Blocking.
common::Result<std::string> validate_app_path(std::string_view text, const AppPathFacts& facts);
common::Result<std::string> validate_app_path(std::string_view text);

// True when the two paths are the same, or one lies inside the other ("\" at the boundary),
// compared after Unicode lower-casing.
bool same_app_path(std::string_view a, std::string_view b);

// For an executable in a folder named "app-" and a version (digits and dots, a digit first), the
// folder above that one; any other path unchanged. A bare drive is never returned.
std::string versioned_install_root(std::string_view path);

}  // namespace ovrim::host
